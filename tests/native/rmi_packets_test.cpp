// RMI packets: member records and enums in both text forms, the reading of
// every reply family by its rules, the envelope's reply decoder with its
// fallback for controller errors, and the judgement of a reply.
#include <limits>
#include <string>

#include "check.hpp"
#include "json/record.hpp"
#include "rmi/error.hpp"
#include "rmi/proto/envelope.hpp"
#include "rmi/proto/framing.hpp"

using namespace tarvik;
using namespace tarvik::rmi::proto;

namespace {

// A motion-like record holding every member kind, as instructions will.
struct Carrier {
    // One member of every kind, so a single record exercises each writer and reader together.
    Position position{};
    Configuration configuration{};
    FrameData frame{};
    JointAngles joints{};
    SpeedType speed_type = SpeedType::MMSec;
    TermType term_type = TermType::FINE;
    std::optional<LocalConditionBlock> lcb;
    OffsetRegisterNumbers offsets{};
    std::optional<ApplicationType> application;
    std::optional<PalletizingMode> mode;
};

}  // namespace

// The list order sets the key order on the wire. An empty key with flatten() writes the member's
// own keys at the parent level, and an optional member that is empty writes no key.
template <>
struct tarvik::core::Fields<Carrier> {
    using T = Carrier;
    static constexpr std::string_view name = "Carrier";
    static constexpr auto list = std::tuple{
        field("Position", &T::position),   field("Configuration", &T::configuration),
        field("Frame", &T::frame),         field("JointAngle", &T::joints),
        field("SpeedType", &T::speed_type), field("TermType", &T::term_type),
        field("", &T::lcb).flatten(),      field("", &T::offsets).flatten(),
        field("Application", &T::application), field("PLTZMODE", &T::mode),
    };
};

namespace {

// Writes any value through the record machinery in the given style.
template <class T>
std::string text(const T& v, json::Style style) {
    std::string out;
    json::Writer w(out, style);
    json::write_value(w, v);
    return out;
}

// Parses the document into a tree, and read_tree returns false when the tree does not fit T.
template <class T>
bool reads(const char* doc, T& out) {
    return json::read_tree(json::parse(doc), out);
}

std::string pretty(const ResponsePacket& p) { return packet_text(p, kPrettyStyle); }

// When the decoder falls back to a controller error, the check fails and a default packet is
// returned, so the test goes on.
ResponsePacket decoded(const char* line) {
    Reply r = decode_reply(line);
    CHECK(std::holds_alternative<ResponsePacket>(r));
    return std::holds_alternative<ResponsePacket>(r) ? std::get<ResponsePacket>(r) : ResponsePacket{};
}

std::string decode_error(const std::string& line) {
    try {
        Reply r = decode_reply(line);
        if (auto* e = std::get_if<ControllerErrorReply>(&r)) return "controller error " + std::to_string(e->error_id);
    } catch (const json::Error& e) {
        return e.what();
    }
    return "decoded";
}

// The message every refused reply must give.
const char* kNoMatch = "data did not match any variant of untagged enum ResponsePacket";

}  // namespace

TEST(member_records_in_both_forms) {
    Carrier c;
    c.position = {0.1f, 2, -3.5f, 0, 90, 180, 0, 0, 1e15f};
    c.configuration = {1, 2, 1, 1, 0, 0, -1, 0, 1};
    c.frame = {1, 2, 3, 4, 5, std::numeric_limits<float>::infinity()};
    c.joints = {10, -20.5f, 30, 0, 90, 0, 0, 0, 0};
    c.speed_type = SpeedType::TimeSec;
    c.term_type = TermType::CNT;
    c.lcb = LocalConditionBlock{LcbType::TB, 5, PortType::DOUT, 3, OnOff::ON};
    c.offsets.tool_offset = 4;
    c.mode = PalletizingMode::ZERODN;
    // A float is widened to double, an infinity in a frame becomes null, TimeSec is written
    // "Time", and the flattened LCB and offset keys sit inline. Only the offset that is set
    // appears.
    CHECK_EQ(text(c, json::Style{false, true, true, false}),
             std::string("{\"Position\":{\"X\":0.10000000149011612,\"Y\":2.0,\"Z\":-3.5,\"W\":0.0,\"P\":90.0,\"R\":180.0,"
                         "\"Ext1\":0.0,\"Ext2\":0.0,\"Ext3\":999999986991104.0},"
                         "\"Configuration\":{\"UToolNumber\":1,\"UFrameNumber\":2,\"Front\":1,\"Up\":1,\"Left\":0,"
                         "\"Flip\":0,\"Turn4\":-1,\"Turn5\":0,\"Turn6\":1},"
                         "\"Frame\":{\"X\":1.0,\"Y\":2.0,\"Z\":3.0,\"W\":4.0,\"P\":5.0,\"R\":null},"
                         "\"JointAngle\":{\"J1\":10.0,\"J2\":-20.5,\"J3\":30.0,\"J4\":0.0,\"J5\":90.0,\"J6\":0.0,"
                         "\"J7\":0.0,\"J8\":0.0,\"J9\":0.0},"
                         "\"SpeedType\":\"Time\",\"TermType\":\"CNT\",\"LCBType\":\"TB\",\"LCBValue\":5,\"PortType\":1,"
                         "\"portNumber\":3,\"portValue\":\"ON\",\"ToolOffsetPRNumber\":4,\"PLTZMODE\":\"ZERODN\"}"));
    // The pretty style indents by two spaces and prints shortest float texts such as 0.1 and
    // 1e+15.
    std::string pretty_text = text(c, kPrettyStyle);
    CHECK(pretty_text.rfind("{\n  \"Position\": {\n    \"X\": 0.1,\n", 0) == 0);
    CHECK(pretty_text.find("\"Ext3\": 1e+15\n  },") != std::string::npos);
    CHECK(pretty_text.find("\"R\": null") != std::string::npos);
    // An empty optional member writes no key in either form.
    CHECK(pretty_text.find("Application") == std::string::npos);
    // JointAngles alone: eleven lines.
    CHECK_EQ(text(JointAngles{1, 2, 3, 4, 5, 6, 0, 0, 0}, kPrettyStyle),
             std::string("{\n  \"J1\": 1.0,\n  \"J2\": 2.0,\n  \"J3\": 3.0,\n  \"J4\": 4.0,\n  \"J5\": 5.0,\n  \"J6\": 6.0,\n"
                         "  \"J7\": 0.0,\n  \"J8\": 0.0,\n  \"J9\": 0.0\n}"));
    // Every enum text.
    c.lcb = LocalConditionBlock{LcbType::TA, 0, PortType::ROUT, 0, OnOff::OFF};
    // With the tool offset cleared, only the two offsets that are set remain, and they sit next to
    // Application.
    c.offsets = {1, 2, std::nullopt};
    c.application = ApplicationType::Dispense;
    c.speed_type = SpeedType::MilliSeconds;
    // A default Style gives the compact form, so the fragments below have no space after a colon.
    std::string all = text(c, json::Style{});
    for (const char* part : {"\"SpeedType\":\"mSec\"", "\"LCBType\":\"TA\"", "\"PortType\":2", "\"portValue\":\"OFF\"",
                             "\"OffsetPRNumber\":1,\"VisionPRNumber\":2,\"Application\":\"Dispense\""}) {
        CHECK(all.find(part) != std::string::npos);
    }
    // The cleared offset must write nothing at all, not even null.
    CHECK(all.find("ToolOffsetPRNumber") == std::string::npos);
}

TEST(member_record_readers) {
    Position p;
    // Keys may come in any order and an unknown key is ignored, but all nine keys are required:
    // the next document lacks Ext3 and fails.
    CHECK(reads(R"({"Ext3":9,"X":1,"Y":2,"Z":3,"W":4,"P":5,"R":6,"Ext1":7,"Ext2":8,"Other":[1]})", p));
    CHECK(p.x == 1 && p.ext3 == 9);
    CHECK(!reads(R"({"X":1,"Y":2,"Z":3,"W":4,"P":5,"R":6,"Ext1":7,"Ext2":8})", p));
    Configuration c;
    // The array form is read by position in declaration order.
    CHECK(reads("[1, 2, 3, 4, 5, 6, 7, 8, 9]", c));
    CHECK(c.u_tool_number == 1 && c.turn6 == 9);
    // Each case fills the three %s slots. A whole number written as 1.0 is refused. 256 is out of
    // range for UToolNumber and 128 for Front, while -1 is accepted for Turn4.
    const char* base = R"({"UToolNumber":%s,"UFrameNumber":1,"Front":%s,"Up":1,"Left":0,"Flip":0,"Turn4":%s,"Turn5":0,"Turn6":0})";
    struct Case {
        const char* tool;
        const char* front;
        const char* turn4;
        bool ok;
    } cases[] = {{"1", "1", "-1", true}, {"1", "1.0", "0", false}, {"256", "1", "0", false}, {"1", "128", "0", false}};
    for (const auto& k : cases) {
        char doc[256];
        std::snprintf(doc, sizeof doc, base, k.tool, k.front, k.turn4);
        CHECK_EQ(reads(doc, c), k.ok);
    }
    // A frame under the controller's upper-case keys, or the lower-case
    // ones of earlier versions, in the tree and in the text reader alike.
    for (const char* doc : {R"({"X":1,"Y":2,"Z":3,"W":4,"P":5,"R":6})", R"({"x":1,"y":2,"z":3,"w":4,"p":5,"r":6})",
                            R"({"r":6,"P":5,"w":4,"Z":3,"y":2,"X":1})", "[1, 2, 3, 4, 5, 6]"}) {
        FrameData f;
        CHECK(reads(doc, f));
        CHECK(f.x == 1 && f.y == 2 && f.z == 3 && f.w == 4 && f.p == 5 && f.r == 6);
        // from_json reads straight from the text and must agree with the tree reader.
        FrameData g = json::from_json<FrameData>(doc);
        CHECK(g.x == 1 && g.r == 6);
    }
    // Both keys of one field are one field twice; a missing one is named by our key.
    FrameData f;
    // X and x together are one field given twice. In the next document R is missing.
    CHECK(!reads(R"({"X":1,"x":1,"Y":2,"Z":3,"W":4,"P":5,"R":6})", f));
    CHECK(!reads(R"({"x":1,"y":2,"z":3,"w":4,"p":5})", f));
    auto text_error = [](const char* doc) {
        try {
            json::from_json<FrameData>(doc);
        } catch (const json::Error& e) {
            return std::string(e.what());
        }
        return std::string("read");
    };
    // The duplicate is named by the spelling met second, at column 10. The missing field is named
    // by its upper-case key at column 31, the end of the document.
    CHECK_EQ(text_error(R"({"X":1,"x":1,"Y":2,"Z":3,"W":4,"P":5,"R":6})"), std::string("duplicate field `x` at line 1 column 10"));
    CHECK_EQ(text_error(R"({"x":1,"y":2,"z":3,"w":4,"p":5})"), std::string("missing field `R` at line 1 column 31"));
    JointAngles j;
    // Joint angles must have exactly nine elements, and a bare string is refused.
    CHECK(!reads("[1, 2, 3, 4, 5, 6, 7, 8]", j));
    CHECK(!reads("[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]", j));
    CHECK(!reads(R"("J1")", j));
}

TEST(communication_replies) {
    // The Communication tag selects the family, and the packet name comes from that tag.
    ResponsePacket p = decoded(R"({"Communication":"FRC_Connect","ErrorID":0,"PortNumber":123,"MajorVersion":6,"MinorVersion":0})");
    auto& c = std::get<CommunicationResponse>(p);
    CHECK_EQ(std::get<FrcConnectResponse>(c).port_number, 123);
    CHECK_EQ(packet_name(p), std::string_view("FRC_Connect"));
    CHECK_EQ(error_id(p), 0u);
    CHECK_EQ(pretty(p), std::string("{\n  \"Communication\": \"FRC_Connect\",\n  \"ErrorID\": 0,\n  \"PortNumber\": 123,\n"
                                    "  \"MajorVersion\": 6,\n  \"MinorVersion\": 0\n}"));
    // SystemFault has no ErrorID, and error_id reports 0 for it.
    ResponsePacket fault = decoded(R"({"Communication":"FRC_SystemFault","SequenceID":12})");
    CHECK_EQ(error_id(fault), 0u);
    CHECK_EQ(std::get<FrcSystemFaultResponse>(std::get<CommunicationResponse>(fault)).sequence_id, 12u);
    // The array form [name, SequenceID] writes the same pretty text as the object form.
    CHECK_EQ(pretty(decoded(R"(["FRC_SystemFault", 12])")),
             std::string("{\n  \"Communication\": \"FRC_SystemFault\",\n  \"SequenceID\": 12\n}"));
    CHECK_EQ(packet_name(decoded(R"(["FRC_Terminate"])")), std::string_view("FRC_Terminate"));
    // The numeric tag 2 names FRC_Terminate.
    CHECK_EQ(packet_name(decoded(R"({"Communication":2})")), std::string_view("FRC_Terminate"));
    // A valid communication reply is one, even with a command's tag in it.
    CHECK(std::holds_alternative<CommunicationResponse>(
        decoded(R"({"Command":"FRC_Abort","Communication":"FRC_Disconnect","ErrorID":0})")));
    // The array form of the connect reply has five elements in key order.
    CHECK(pretty(decoded(R"(["FRC_Connect",0,123,6,0])")).find("\"MinorVersion\": 0\n}") != std::string::npos);
    struct Case {
        const char* line;
    } refused[] = {
        {R"({"Communication":"FRC_Connect","ErrorID":0,"PortNumber":70000,"MajorVersion":6,"MinorVersion":0})"},
        {R"({"Communication":"FRC_Disconnect","ErrorID":-1})"},
        {R"({"Communication":"FRC_Terminate","Extra":1})"},
        {R"(["FRC_Terminate", 1])"},
        {R"({"Communication":4})"},
        {R"({"Communication":"FRC_Connected","ErrorID":0})"},
        {R"({"Communication":"frc_terminate"})"},
        {R"({"Communication":"FRC_Terminate","Communication":"FRC_Terminate"})"},
        {R"(["FRC_Connect",0,123,6])"},
        {R"({"ErrorID":0})"},
        {R"({})"},
        {R"([])"},
        {R"("FRC_Terminate")"},
        {R"(null)"},
    };
    for (const auto& r : refused) {
        std::string got = decode_error(r.line);
        if (got != kNoMatch) std::fprintf(stderr, "  %s: %s\n", r.line, got.c_str());
        CHECK_EQ(got, std::string(kNoMatch));
    }
}

TEST(handshake_reply_read_on_its_own) {
    // read_connect_reply ignores the Communication tag, even a different name, and accepts
    // trailing whitespace and a four-number array.
    FrcConnectResponse r = read_connect_reply(R"({"ErrorID":0,"PortNumber":16002,"MajorVersion":7,"MinorVersion":1} )");
    CHECK(r.port_number == 16002 && r.major_version == 7 && r.minor_version == 1);
    r = read_connect_reply(R"({"Communication":"FRC_Disconnect","ErrorID":5,"PortNumber":1,"MajorVersion":2,"MinorVersion":3})");
    CHECK(r.error_id == 5);
    r = read_connect_reply("[0, 16002, 7, 1]");
    CHECK(r.port_number == 16002);
    struct Case {
        const char* line;
        const char* message;
    } cases[] = {
        {R"({"ErrorID":0,"MajorVersion":7,"MinorVersion":1})", "missing field `PortNumber` at line 1 column 47"},
        {R"({"ErrorID":0,"ErrorID":0})", "duplicate field `ErrorID` at line 1 column 22"},
        {"5", "invalid type: integer `5`, expected struct FrcConnectResponse at line 1 column 1"},
        {"[0, 1, 2, 3, 4]", "trailing characters at line 1 column 14"},
        {R"({"ErrorID":0,"PortNumber":1,"MajorVersion":2,"MinorVersion":3} x)", "trailing characters at line 1 column 64"},
    };
    for (const auto& c : cases) {
        std::string got = "read";
        try {
            read_connect_reply(c.line);
        } catch (const json::Error& e) {
            got = e.what();
        }
        if (got != c.message) std::fprintf(stderr, "  %s\n    got  %s\n", c.line, got.c_str());
        CHECK_EQ(got, std::string(c.message));
    }
}

TEST(command_replies) {
    // The input's SequenceID is dropped, so the pretty text holds only Command and ErrorID.
    ResponsePacket abort = decoded(R"({"Command":"FRC_Abort","ErrorID":0,"SequenceID":7})");
    CHECK(std::holds_alternative<FrcAbortResponse>(std::get<CommandResponse>(abort)));
    CHECK_EQ(pretty(abort), std::string("{\n  \"Command\": \"FRC_Abort\",\n  \"ErrorID\": 0\n}"));
    ResponsePacket status = decoded(
        R"({"SingleStepMode":0,"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":-1,"RMIMotionStatus":0,)"
        R"("ProgramStatus":0,"NumberUTool":10,"NumberUFrame":-128})");
    const auto& s = std::get<FrcGetStatusResponse>(std::get<CommandResponse>(status));
    CHECK(s.servo_ready == 1 && s.tp_mode == -1 && s.number_uframe == -128);
    CHECK_EQ(pretty(status), std::string("{\n  \"Command\": \"FRC_GetStatus\",\n  \"ErrorID\": 0,\n  \"ServoReady\": 1,\n"
                                         "  \"TPMode\": -1,\n  \"RMIMotionStatus\": 0,\n  \"ProgramStatus\": 0,\n"
                                         "  \"SingleStepMode\": 0,\n  \"NumberUTool\": 10,\n  \"NumberUFrame\": -128\n}"));
    // ErrorID is unsigned 32-bit, so 70000 is accepted.
    CHECK_EQ(error_id(decoded(R"({"Command":"FRC_Reset","ErrorID":70000})")), 70000u);
    // Numeric tags 1 and 19 name FRC_Abort and FRC_Reset, while 21 and -1 are refused below.
    CHECK_EQ(packet_name(decoded(R"({"Command":1,"ErrorID":0})")), std::string_view("FRC_Abort"));
    CHECK_EQ(packet_name(decoded(R"({"Command":19,"ErrorID":0})")), std::string_view("FRC_Reset"));
    CHECK_EQ(packet_name(decoded(R"(["FRC_Abort",0])")), std::string_view("FRC_Abort"));
    const char* status_fields = R"("RMIMotionStatus":0,"ProgramStatus":0,"SingleStepMode":0,"NumberUTool":1,"NumberUFrame":1)";
    std::string refused[] = {
        R"({"Command":"FRC_GetStatus","ErrorID":0})",
        std::string(R"({"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":128,"TPMode":0,)") + status_fields + "}",
        R"({"Command":"FRC_Abort","ErrorID":-1})",
        R"({"Command":"FRC_Abort","ErrorID":0.0})",
        R"({"Command":"FRC_Abort","ErrorID":null})",
        R"({"Command":"FRC_Abort","ErrorID":0,"ErrorID":0})",
        R"({"Command":"FRC_Abort","Command":"FRC_Abort","ErrorID":0})",
        R"({"Command":"FRC_ABORT","ErrorID":0})",
        R"({"Command":21,"ErrorID":0})",
        R"({"Command":-1,"ErrorID":0})",
        R"({"Command":12,"ErrorID":0,"PortNumber":1})",  // FRC_ReadDIN without its value
        R"(["FRC_Abort",0,1])",
        R"(["FRC_GetStatus",0])",
    };
    for (const auto& r : refused) {
        std::string got = decode_error(r);
        if (got != kNoMatch) std::fprintf(stderr, "  %s: %s\n", r.c_str(), got.c_str());
        CHECK_EQ(got, std::string(kNoMatch));
    }
}

TEST(instruction_replies) {
    // The acknowledgement names its kind by the Instruction tag and keeps both numbers.
    ResponsePacket a = decoded(R"({"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":7})");
    const auto& r = std::get<FrcWaitTimeResponse>(std::get<InstructionResponse>(a));
    CHECK(r.error_id == 0 && r.sequence_id == 7);
    CHECK_EQ(pretty(a), std::string("{\n  \"Instruction\": \"FRC_WaitTime\",\n  \"ErrorID\": 0,\n  \"SequenceID\": 7\n}"));
    // A numeric tag, a reordered layout, an unknown key and ErrorID at the 32-bit maximum all
    // decode.
    CHECK_EQ(error_id(decoded(R"({"SequenceID":0,"ErrorID":4294967295,"Instruction":3,"x":{}})")), 4294967295u);
    // In the array form the middle element is ErrorID, so 3 is returned.
    CHECK_EQ(error_id(decoded(R"(["FRC_WaitTime",3,0])")), 3u);
    std::string refused[] = {
        R"({"Instruction":"FRC_WaitTime","ErrorID":0})",
        R"({"Instruction":"FRC_WaitTime","ErrorID":4294967296,"SequenceID":1})",
        R"({"Instruction":"FRC_WaitTime","ErrorID":-1,"SequenceID":1})",
        R"({"Instruction":"FRC_WaitTime","ErrorID":"0","SequenceID":1})",
        R"({"Instruction":"FRC_WaitTime","ErrorID":0,"ErrorID":0,"SequenceID":1})",
        R"({"Instruction":"FRC_WaitTime ","ErrorID":0,"SequenceID":1})",
        R"({"Instruction":16,"ErrorID":0,"SequenceID":1})",
        R"(["FRC_WaitTime",0])",
        R"(["FRC_WaitTime",0,5,9])",
    };
    for (const auto& line : refused) CHECK_EQ(decode_error(line), std::string(kNoMatch));
}

TEST(reply_decoder_errors_and_fallback) {
    // Parse errors pass through with their position. 128 nested arrays go past the recursion
    // limit.
    CHECK_EQ(decode_error("{\"Command\":"), std::string("EOF while parsing a value at line 1 column 11"));
    CHECK_EQ(decode_error("not json"), std::string("expected ident at line 1 column 2"));
    std::string deep = std::string(128, '[') + std::string(128, ']');
    CHECK(decode_error(deep).rfind("recursion limit exceeded", 0) == 0);
    // Controller errors that no record reads still arrive as the controller's error.
    struct Case {
        const char* line;
        const char* result;
    } cases[] = {
        {R"({"Command":"FRC_GetStatus","ErrorID":2556935})", "controller error 2556935"},
        {R"({"Command":"FRC_SetOverRide","ErrorID":2556934})", "controller error 2556934"},
        {R"({"ErrorID":2556931,"Command":"FRC_ReadError"})", "controller error 2556931"},
        {R"({"Instruction":"FRC_LinearMotion","ErrorID":2556957})", "controller error 2556957"},
        {R"({"Command":"FRC_GetStatus","ErrorID":0})", kNoMatch},
        {R"({"Command":"FRC_GetStatus","ErrorID":4294967296})", kNoMatch},
        {R"({"Command":"FRC_Nothing","ErrorID":2556935})", kNoMatch},
        {R"({"ErrorID":2556935})", kNoMatch},
        {R"(["FRC_GetStatus",2556935])", kNoMatch},
    };
    for (const auto& c : cases) CHECK_EQ(decode_error(c.line), std::string(c.result));
}

TEST(judging_a_reply) {
    // Turns a judged outcome into its error text, or into the name of the packet that was
    // accepted.
    auto judged = [](const char* line, std::string_view expected) -> std::string {
        auto outcome = judge_reply(decode_reply(line), expected);
        if (auto* e = std::get_if<CodecError>(&outcome)) return rmi::RmiError::from_codec(*e).text();
        return "reply " + std::string(packet_name(std::get<ResponsePacket>(outcome)));
    };
    struct Case {
        const char* line;
        const char* expected;
        const char* result;
    } cases[] = {
        {R"({"Command":"FRC_Abort","ErrorID":0})", "FRC_Abort", "reply FRC_Abort"},
        {R"({"Command":"FRC_Abort","ErrorID":0})", "FRC_Reset", "Packet type does not match expected type"},
        {R"({"Command":"FRC_Abort","ErrorID":2556930})", "FRC_Reset", "Fanuc returned error#: Invalid UTool Number. (2556930)"},
        {R"({"Command":"FRC_GetStatus","ErrorID":2556935})", "FRC_GetStatus",
         "Fanuc returned error#: Controller Servo is Off. (2556935)"},
        {R"({"Command":"FRC_Abort","ErrorID":7})", "FRC_Abort", "Fanuc returned error#: Unrecognized FANUC Error ID (0)"},
        {R"({"Communication":"FRC_SystemFault","SequenceID":1})", "FRC_Abort", "Rmi system fault or terminate received"},
        {R"({"Communication":"FRC_Terminate"})", "FRC_Terminate", "Rmi system fault or terminate received"},
        {R"({"Communication":"FRC_SystemFault","ErrorID":2556929})", "FRC_Abort", "Rmi system fault or terminate received"},
        {R"({"Instruction":"FRC_WaitTime","ErrorID":0,"SequenceID":3})", "FRC_WaitTime", "reply FRC_WaitTime"},
    };
    for (const auto& c : cases) CHECK_EQ(judged(c.line, c.expected), std::string(c.result));
}

TEST_MAIN()

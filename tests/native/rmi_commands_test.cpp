// The FRC commands: the wire text of every request through the send path's
// builder, every response read from the reply texts a controller sends
// (written here by hand, not by our encoder) with its fields and text form,
// the widths in which replies differ from requests, and error replies that
// carry real controller error IDs.
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include "check.hpp"
#include "rmi/error.hpp"
#include "rmi/proto/send.hpp"

using namespace tarvik;
using namespace tarvik::rmi;
using namespace tarvik::rmi::proto;

namespace {

// A gate input for the given major version with no options; every request here is built for
// version 1.
GateInput no_options(uint8_t major = 1) { return {major, {}}; }

// Request values shared by the wire and refusal tests.
const Configuration kConfig{1, 2, 1, 1, 0, 0, -1, 0, 1};
// 0.1f and 1e15f show how floats are widened to double in the wire text: they print as
// 0.10000000149011612 and 999999986991104.0.
const Position kPos{0.1f, 2, -3.5f, 180, -90, 0, 0, 0, 1e15f};
const FrameData kFrame{10, 20.5f, -30, 0, 90, 180};

// Prints both texts on a mismatch so a failing case shows its difference.
bool same_text(const std::string& got, const std::string& want, const std::string& what) {
    if (got == want) return true;
    std::fprintf(stderr, "  %s\n    got  %s\n    want %s\n", what.c_str(), got.c_str(), want.c_str());
    return false;
}

// Builds with a fresh counter and checks that the sequence ID stays 0 and the counter doesn't
// advance, and that the expected reply is named after the command itself.
std::string sent(const Command& c) {
    SequenceCounter counter;
    Outgoing out = build_outgoing(SendPacket{c}, no_options(), counter);
    CHECK_EQ(out.sequence_id, 0u);
    CHECK_EQ(counter.value(), 0u);
    CHECK_EQ(out.expected_reply, packet_name(c));
    return out.bytes;
}

// Returns "sent" when the builder accepts the command, else the RmiError text of the CodecError it
// threw.
std::string refusal(const Command& c) {
    SequenceCounter counter;
    try {
        build_outgoing(SendPacket{c}, no_options(), counter);
    } catch (const CodecError& e) {
        return RmiError::from_codec(e).text();
    }
    return "sent";
}

// A reply that isn't a response records a failure and yields a default packet, so the calling test
// goes on to its next case.
ResponsePacket decoded(const std::string& line) {
    Reply r = decode_reply(line);
    if (!std::holds_alternative<ResponsePacket>(r)) {
        std::fprintf(stderr, "  not read as a response: %s\n", line.c_str());
        CHECK(false);
        return ResponsePacket{};
    }
    return std::get<ResponsePacket>(r);
}

// What a reply line becomes: "read <name>", "controller error <id>", "notice TouchUp" or the decoder's message.
std::string outcome(const std::string& line) {
    try {
        Reply r = decode_reply(line);
        if (auto* e = std::get_if<ControllerErrorReply>(&r)) return "controller error " + std::to_string(e->error_id);
        if (std::holds_alternative<TouchUpNotice>(r)) return "notice " + std::string(packet_name(r));
        return "read " + std::string(packet_name(std::get<ResponsePacket>(r)));
    } catch (const json::Error& e) {
        return e.what();
    }
}

// The decoder's message when no response variant accepts a line; most malformed lines in the width
// test expect it.
const char* kNoMatch = "data did not match any variant of untagged enum ResponsePacket";

template <class R>
const R* as(const ResponsePacket& p) {
    const auto* family = std::get_if<CommandResponse>(&p);
    return family ? std::get_if<R>(family) : nullptr;
}

// Relative tolerance of 1e-5 times |b|, but never below 1e-5: for b = 90 the tolerance is 9e-4,
// for b = 0.17453 it is 1e-5.
bool near(float a, float b) { return std::fabs(a - b) <= 1e-5f * std::max(1.0f, std::fabs(b)); }

// The compact form is what a reply carries; the pretty form is indented four and closed at two
// because it sits one level inside the outer object.
const char* kConfigText = R"({"UToolNumber":1,"UFrameNumber":2,"Front":1,"Up":1,"Left":0,"Flip":0,"Turn4":-1,"Turn5":0,"Turn6":1})";
const char* kConfigPretty =
    "{\n    \"UToolNumber\": 1,\n    \"UFrameNumber\": 2,\n    \"Front\": 1,\n    \"Up\": 1,\n    \"Left\": 0,\n"
    "    \"Flip\": 0,\n    \"Turn4\": -1,\n    \"Turn5\": 0,\n    \"Turn6\": 1\n  }";
// Keys in another order than ours, as a controller may send them.
const char* kPosText = R"({"W":180.0,"P":-90.0,"R":0.0,"X":500.25,"Y":-0.5,"Z":300.0,"Ext1":0.0,"Ext2":0.0,"Ext3":10})";
// The pretty form lists X to Ext3 in a fixed order whatever order the reply used, and Ext3 given
// as 10 prints as 10.0.
const char* kPosPretty =
    "{\n    \"X\": 500.25,\n    \"Y\": -0.5,\n    \"Z\": 300.0,\n    \"W\": 180.0,\n    \"P\": -90.0,\n    \"R\": 0.0,\n"
    "    \"Ext1\": 0.0,\n    \"Ext2\": 0.0,\n    \"Ext3\": 10.0\n  }";
// The frame values that frame_ok checks for.
const char* kFrameText = R"({"X":10.0,"Y":20.5,"Z":-30.0,"W":0.0,"P":90.0,"R":180.0})";
// The lower-case keys that earlier versions wrote.
const char* kOldFrameText = R"({"x":10.0,"y":20.5,"z":-30.0,"w":0.0,"p":90.0,"r":180.0})";
// Both kFrameText and kOldFrameText are printed as this, with upper-case keys.
const char* kFramePretty =
    "{\n    \"X\": 10.0,\n    \"Y\": 20.5,\n    \"Z\": -30.0,\n    \"W\": 0.0,\n    \"P\": 90.0,\n    \"R\": 180.0\n  }";

// Checks the kConfigText values that differ from zero.
bool config_ok(const Configuration& c) {
    return c.u_tool_number == 1 && c.u_frame_number == 2 && c.front == 1 && c.up == 1 && c.turn4 == -1 && c.turn6 == 1;
}
// Exact comparison works because each of these values is exactly representable as a float.
bool pos_ok(const Position& p) {
    return p.x == 500.25f && p.y == -0.5f && p.z == 300 && p.w == 180 && p.p == -90 && p.r == 0 && p.ext3 == 10;
}
bool frame_ok(const FrameData& f) {
    return f.x == 10 && f.y == 20.5f && f.z == -30 && f.w == 0 && f.p == 90 && f.r == 180;
}

}  // namespace

// One case per wire form: absent optionals are left out, RTSA true is written as "ON" and false is
// left out, and enums are written by name.
TEST(wire_text_of_every_command) {
    struct Case {
        Command command;
        const char* bytes;
    } cases[] = {
        {FrcInitialize{}, R"({"Command":"FRC_Initialize"})"},
        {FrcInitialize{std::nullopt, std::nullopt, std::nullopt, true, std::nullopt},
         R"({"Command":"FRC_Initialize","RTSA":"ON"})"},
        {FrcInitialize{1, ApplicationType::Handling, 1, true, PalletizingMode::ZERODN},
         R"({"Command":"FRC_Initialize","GroupMask":1,"Application":"Handling","Equipment":1,"RTSA":"ON","PLTZMODE":"ZERODN"})"},
        {FrcInitialize{255, ApplicationType::Dispense, 0, false, PalletizingMode::MSPIUP},
         R"({"Command":"FRC_Initialize","GroupMask":255,"Application":"Dispense","Equipment":0,"PLTZMODE":"MSPIUP"})"},
        {FrcAbort{}, R"({"Command":"FRC_Abort"})"},
        {FrcPause{}, R"({"Command":"FRC_Pause"})"},
        {FrcReadError{}, R"({"Command":"FRC_ReadError"})"},
        {FrcReadError{5}, R"({"Command":"FRC_ReadError","Count":5})"},
        {FrcContinue{}, R"({"Command":"FRC_Continue"})"},
        // Built as FrcSetUFrameUTool(u_tool_number=1, u_frame_number=2, group=1): the frame goes first.
        {FrcSetUFrameUTool{2, 1, 1}, R"({"Command":"FRC_SetUFrameUTool","UFrameNumber":2,"UToolNumber":1,"Group":1})"},
        {FrcSetUFrameUTool{5, 3, std::nullopt}, R"({"Command":"FRC_SetUFrameUTool","UFrameNumber":5,"UToolNumber":3})"},
        {FrcReadPositionRegister{65535, std::nullopt}, R"({"Command":"FRC_ReadPositionRegister","RegisterNumber":65535})"},
        {FrcReadPositionRegister{1, 2}, R"({"Command":"FRC_ReadPositionRegister","RegisterNumber":1,"Group":2})"},
        {FrcWritePositionRegister{7, kConfig, kPos, 1},
         R"({"Command":"FRC_WritePositionRegister","RegisterNumber":7,)"
         R"("Configuration":{"UToolNumber":1,"UFrameNumber":2,"Front":1,"Up":1,"Left":0,"Flip":0,"Turn4":-1,"Turn5":0,"Turn6":1},)"
         R"("Position":{"X":0.10000000149011612,"Y":2.0,"Z":-3.5,"W":180.0,"P":-90.0,"R":0.0,"Ext1":0.0,"Ext2":0.0,)"
         R"("Ext3":999999986991104.0},"Group":1})"},
        {FrcSetOverRide{0}, R"({"Command":"FRC_SetOverRide","Value":0})"},
        {FrcSetOverRide{200}, R"({"Command":"FRC_SetOverRide","Value":200})"},
        {FrcGetStatus{}, R"({"Command":"FRC_GetStatus"})"},
        {FrcGetUFrameUTool{}, R"({"Command":"FRC_GetUFrameUTool"})"},
        {FrcGetUFrameUTool{255}, R"({"Command":"FRC_GetUFrameUTool","Group":255})"},
        {FrcWriteUToolData{-128, kFrame, 1},
         R"({"Command":"FRC_WriteUToolData","ToolNumber":-128,"Frame":{"X":10.0,"Y":20.5,"Z":-30.0,"W":0.0,"P":90.0,"R":180.0},"Group":1})"},
        {FrcReadUFrameData{127, std::nullopt}, R"({"Command":"FRC_ReadUFrameData","FrameNumber":127})"},
        {FrcWriteUFrameData{3, FrameData{0.1f, 0, 0, 0, 0, 0}, std::nullopt},
         R"({"Command":"FRC_WriteUFrameData","FrameNumber":3,"Frame":{"X":0.10000000149011612,"Y":0.0,"Z":0.0,"W":0.0,"P":0.0,"R":0.0}})"},
        // The tool to read (held as `frame_number`) goes under the tool's key.
        {FrcReadUToolData{-1, 1}, R"({"Command":"FRC_ReadUToolData","ToolNumber":-1,"Group":1})"},
        {FrcReset{}, R"({"Command":"FRC_Reset"})"},
        {FrcReadDIN{81}, R"({"Command":"FRC_ReadDIN","PortNumber":81})"},
        {FrcWriteDOUT{1, OnOff::OFF}, R"({"Command":"FRC_WriteDOUT","PortNumber":1,"PortValue":"OFF"})"},
        {FrcWriteDOUT{65535, OnOff::ON}, R"({"Command":"FRC_WriteDOUT","PortNumber":65535,"PortValue":"ON"})"},
        {FrcReadCartesianPosition{}, R"({"Command":"FRC_ReadCartesianPosition"})"},
        {FrcReadCartesianPosition{1}, R"({"Command":"FRC_ReadCartesianPosition","Group":1})"},
        {FrcReadJointAngles{}, R"({"Command":"FRC_ReadJointAngles"})"},
        {FrcReadJointAngles{0}, R"({"Command":"FRC_ReadJointAngles","Group":0})"},
        {FrcReadTCPSpeed{}, R"({"Command":"FRC_ReadTCPSpeed"})"},
    };
    // Indexed by the Command alternative; every index from 0 to 20 must be hit by some case.
    bool seen[21] = {};
    for (const auto& c : cases) {
        seen[c.command.index()] = true;
        // Each request is followed on the wire by "\r\n".
        CHECK(same_text(sent(c.command), std::string(c.bytes) + "\r\n", c.bytes));
    }
    for (bool s : seen) CHECK(s);
}

TEST(commands_pass_every_gate_and_refuse_what_cannot_be_sent) {
    // No command key is gated, whatever the version and options.
    CHECK_EQ(refusal(FrcWriteDOUT{1, OnOff::ON}), std::string("sent"));
    CHECK_EQ(refusal(FrcInitialize{1, ApplicationType::Arc, 1, true, PalletizingMode::PSPIDN}), std::string("sent"));
    Position bad = kPos;
    // A non-finite float is refused at build time, and the error names the field that holds it.
    bad.z = std::numeric_limits<float>::quiet_NaN();
    CHECK_EQ(refusal(FrcWritePositionRegister{1, kConfig, bad, std::nullopt}),
             std::string("Rmi JSON error: the value under `Z` is not a finite number and cannot be sent"));
    FrameData frame = kFrame;
    frame.r = -std::numeric_limits<float>::infinity();
    CHECK_EQ(refusal(FrcWriteUFrameData{1, frame, std::nullopt}),
             std::string("Rmi JSON error: the value under `R` is not a finite number and cannot be sent"));
    CHECK_EQ(refusal(FrcWriteUToolData{1, frame, std::nullopt}),
             std::string("Rmi JSON error: the value under `R` is not a finite number and cannot be sent"));
    // The text form still shows it.
    CHECK(packet_text(SendPacket{Command{FrcWriteUToolData{1, frame, std::nullopt}}}, kPrettyStyle)
              .find("\"R\": null") != std::string::npos);
}

// Each case is a reply as a controller writes it, its expected pretty text and a check of its
// fields. A reply's SequenceID is dropped from the pretty text, and keys are printed in the
// record's own order whatever order the line used.
TEST(every_response_from_a_controller_reply) {
    struct Case {
        std::string line;
        std::string pretty;
        std::function<bool(const ResponsePacket&)> fields;
    } cases[] = {
        {R"({"Command":"FRC_Initialize","ErrorID":0,"GroupMask":1})",
         "{\n  \"Command\": \"FRC_Initialize\",\n  \"ErrorID\": 0,\n  \"GroupMask\": 1\n}",
         [](const ResponsePacket& p) { return as<FrcInitializeResponse>(p)->group_mask == 1; }},
        {R"({"Command":"FRC_Abort","ErrorID":0,"SequenceID":7})", "{\n  \"Command\": \"FRC_Abort\",\n  \"ErrorID\": 0\n}",
         [](const ResponsePacket& p) { return as<FrcAbortResponse>(p)->error_id == 0; }},
        {R"({"Command":"FRC_Pause","ErrorID":0})", "{\n  \"Command\": \"FRC_Pause\",\n  \"ErrorID\": 0\n}",
         [](const ResponsePacket& p) { return as<FrcPauseResponse>(p) != nullptr; }},
        {R"({"Command":"FRC_Continue","ErrorID":0})", "{\n  \"Command\": \"FRC_Continue\",\n  \"ErrorID\": 0\n}",
         [](const ResponsePacket& p) { return as<FrcContinueResponse>(p) != nullptr; }},
        {R"({"Command":"FRC_ReadError","ErrorID":0,"Count":2,"ErrorData":"SRVO-001 Operator panel E-stop",)"
         R"("ErrorData2":"SRVO-037 IMSTP input (Group:1) \u00b0\"q\""})",
         "{\n  \"Command\": \"FRC_ReadError\",\n  \"ErrorID\": 0,\n  \"Count\": 2,\n"
         "  \"ErrorData\": \"SRVO-001 Operator panel E-stop\",\n"
         "  \"ErrorData2\": \"SRVO-037 IMSTP input (Group:1) \xc2\xb0\\\"q\\\"\"\n}",
         [](const ResponsePacket& p) {
             const auto* r = as<FrcReadErrorResponse>(p);
             return r->error == 0 && r->count == 2 && r->error_data == "SRVO-001 Operator panel E-stop" &&
                    r->error_data2 == "SRVO-037 IMSTP input (Group:1) \xc2\xb0\"q\"" && !r->error_data3 &&
                    !r->error_data4 && !r->error_data5;
         }},
        {R"({"Command":"FRC_SetUFrameUTool","ErrorID":0,"Group":1})",
         "{\n  \"Command\": \"FRC_SetUFrameUTool\",\n  \"ErrorID\": 0,\n  \"Group\": 1\n}",
         [](const ResponsePacket& p) { return as<FrcSetUFrameUToolResponse>(p)->group == 1; }},
        // The numbers stand before "ErrorID" when written.
        {R"({"UToolNumber":2,"Command":"FRC_GetUFrameUTool","ErrorID":0,"UFrameNumber":1,"SequenceID":9})",
         "{\n  \"Command\": \"FRC_GetUFrameUTool\",\n  \"UFrameNumber\": 1,\n  \"UToolNumber\": 2,\n  \"ErrorID\": 0\n}",
         [](const ResponsePacket& p) {
             // The line has no Group, so the optional group stays empty.
             const auto* r = as<FrcGetUFrameUToolResponse>(p);
             return r->u_frame_number == 1 && r->u_tool_number == 2 && r->error_id == 0 && !r->group;
         }},
        {R"({"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":1,"RMIMotionStatus":0,"ProgramStatus":2,)"
         R"("SingleStepMode":0,"NumberUTool":10,"NumberUFrame":9})",
         "{\n  \"Command\": \"FRC_GetStatus\",\n  \"ErrorID\": 0,\n  \"ServoReady\": 1,\n  \"TPMode\": 1,\n"
         "  \"RMIMotionStatus\": 0,\n  \"ProgramStatus\": 2,\n  \"SingleStepMode\": 0,\n  \"NumberUTool\": 10,\n"
         "  \"NumberUFrame\": 9\n}",
         [](const ResponsePacket& p) {
             const auto* r = as<FrcGetStatusResponse>(p);
             return r->servo_ready == 1 && r->tp_mode == 1 && r->program_status == 2 && r->number_utool == 10 &&
                    r->number_uframe == 9;
         }},
        {std::string(R"({"Command":"FRC_ReadUFrameData","ErrorID":0,"UFrameNumber":-1,"Group":1,"Frame":)") +
             kFrameText + "}",
         std::string("{\n  \"Command\": \"FRC_ReadUFrameData\",\n  \"ErrorID\": 0,\n  \"UFrameNumber\": -1,\n"
                     "  \"Frame\": ") +
             kFramePretty + ",\n  \"Group\": 1\n}",
         [](const ResponsePacket& p) {
             // UFrameNumber is signed in this reply, so -1 is kept.
             const auto* r = as<FrcReadUFrameDataResponse>(p);
             return r->u_frame_number == -1 && frame_ok(r->frame) && r->group == 1;
         }},
        {R"({"Command":"FRC_WriteUFrameData","ErrorID":0,"Group":1})",
         "{\n  \"Command\": \"FRC_WriteUFrameData\",\n  \"ErrorID\": 0,\n  \"Group\": 1\n}",
         [](const ResponsePacket& p) { return as<FrcWriteUFrameDataResponse>(p)->group == 1; }},
        {std::string(R"({"Command":"FRC_ReadUToolData","ErrorID":0,"UToolNumber":200,"Frame":)") + kFrameText + "}",
         std::string("{\n  \"Command\": \"FRC_ReadUToolData\",\n  \"ErrorID\": 0,\n  \"UToolNumber\": 200,\n"
                     "  \"Frame\": ") +
             kFramePretty + "\n}",
         [](const ResponsePacket& p) {
             const auto* r = as<FrcReadUToolDataResponse>(p);
             // The lower-case frame keys of an earlier version decode to the same values as ours.
             return r->utool_number == 200 && frame_ok(r->frame) && !r->group;
         }},
        // A text stored by an earlier version: its lower-case frame keys are read, ours written.
        {std::string(R"({"Command":"FRC_ReadUToolData","ErrorID":0,"UToolNumber":200,"Frame":)") + kOldFrameText +
             "}",
         std::string("{\n  \"Command\": \"FRC_ReadUToolData\",\n  \"ErrorID\": 0,\n  \"UToolNumber\": 200,\n"
                     "  \"Frame\": ") +
             kFramePretty + "\n}",
         [](const ResponsePacket& p) { return frame_ok(as<FrcReadUToolDataResponse>(p)->frame); }},
        {R"({"Command":"FRC_WriteUToolData","ErrorID":0})", "{\n  \"Command\": \"FRC_WriteUToolData\",\n  \"ErrorID\": 0\n}",
         [](const ResponsePacket& p) { return !as<FrcWriteUToolDataResponse>(p)->group; }},
        {R"({"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":81,"PortValue":1})",
         "{\n  \"Command\": \"FRC_ReadDIN\",\n  \"ErrorID\": 0,\n  \"PortNumber\": 81,\n  \"PortValue\": 1\n}",
         [](const ResponsePacket& p) {
             const auto* r = as<FrcReadDINResponse>(p);
             return r->port_number == 81 && r->port_value == 1;
         }},
        {std::string(R"({"Command":"FRC_ReadCartesianPosition","ErrorID":0,"TimeTag":4294967295,"Configuration":)") +
             kConfigText + R"(,"Position":)" + kPosText + R"(,"Group":1})",
         std::string("{\n  \"Command\": \"FRC_ReadCartesianPosition\",\n  \"ErrorID\": 0,\n  \"TimeTag\": 4294967295,\n"
                     "  \"Configuration\": ") +
             kConfigPretty + ",\n  \"Position\": " + kPosPretty + ",\n  \"Group\": 1\n}",
         [](const ResponsePacket& p) {
             const auto* r = as<FrcReadCartesianPositionResponse>(p);
             // 4294967295 is the largest time tag a 32-bit unsigned field holds.
             return r->time_tag == 4294967295u && config_ok(r->config) && pos_ok(r->pos) && r->group == 1;
         }},
        {R"({"Command":"FRC_WriteDOUT","ErrorID":0})", "{\n  \"Command\": \"FRC_WriteDOUT\",\n  \"ErrorID\": 0\n}",
         [](const ResponsePacket& p) { return as<FrcWriteDOUTResponse>(p) != nullptr; }},
        {R"({"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":5421,"JointAngle":{"J1":10.0,"J2":20.0,"J3":30.0,)"
         R"("J4":40.0,"J5":50.0,"J6":60.0,"J7":70.0,"J8":80.0,"J9":90.0},"Group":1})",
         "{\n  \"Command\": \"FRC_ReadJointAngles\",\n  \"ErrorID\": 0,\n  \"TimeTag\": 5421,\n  \"JointAngle\": {\n"
         "    \"J1\": 10.0,\n    \"J2\": 20.0,\n    \"J3\": 30.0,\n    \"J4\": 40.0,\n    \"J5\": 50.0,\n"
         "    \"J6\": 60.0,\n    \"J7\": 70.0,\n    \"J8\": 80.0,\n    \"J9\": 90.0\n  },\n  \"Group\": 1\n}",
         [](const ResponsePacket& p) {
             const auto* r = as<FrcReadJointAnglesResponse>(p);
             return r->time_tag == 5421 && r->joint_angles.j1 == 10 && r->joint_angles.j9 == 90 && r->group == 1;
         }},
        {R"({"Command":"FRC_SetOverRide","ErrorID":0})", "{\n  \"Command\": \"FRC_SetOverRide\",\n  \"ErrorID\": 0\n}",
         [](const ResponsePacket& p) { return as<FrcSetOverRideResponse>(p) != nullptr; }},
        {std::string(R"({"Command":"FRC_ReadPositionRegister","ErrorID":0,"RegisterNumber":-5,"Configuration":)") +
             kConfigText + R"(,"Position":)" + kPosText + "}",
         std::string("{\n  \"Command\": \"FRC_ReadPositionRegister\",\n  \"ErrorID\": 0,\n  \"RegisterNumber\": -5,\n"
                     "  \"Configuration\": ") +
             kConfigPretty + ",\n  \"Position\": " + kPosPretty + "\n}",
         [](const ResponsePacket& p) {
             const auto* r = as<FrcReadPositionRegisterResponse>(p);
             return r->register_number == -5 && config_ok(r->config) && pos_ok(r->position) && !r->group;
         }},
        {R"({"Command":"FRC_WritePositionRegister","ErrorID":0})",
         "{\n  \"Command\": \"FRC_WritePositionRegister\",\n  \"ErrorID\": 0\n}",
         [](const ResponsePacket& p) { return as<FrcWritePositionRegisterResponse>(p) != nullptr; }},
        {R"({"Command":"FRC_Reset","ErrorID":0})", "{\n  \"Command\": \"FRC_Reset\",\n  \"ErrorID\": 0\n}",
         [](const ResponsePacket& p) { return as<FrcResetResponse>(p) != nullptr; }},
        {R"({"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":77,"Speed":250.1})",
         "{\n  \"Command\": \"FRC_ReadTCPSpeed\",\n  \"ErrorID\": 0,\n  \"TimeTag\": 77,\n  \"Speed\": 250.1\n}",
         [](const ResponsePacket& p) {
             const auto* r = as<FrcReadTCPSpeedResponse>(p);
             return r->time_tag == 77 && r->speed == 250.1f;
         }},
    };
    // Indexed by the CommandResponse alternative; replies outside that family are skipped, and all
    // 21 indices must be seen.
    bool seen[21] = {};
    for (const auto& c : cases) {
        ResponsePacket p = decoded(c.line);
        const auto* family = std::get_if<CommandResponse>(&p);
        if (!family) continue;
        seen[family->index()] = true;
        CHECK_EQ(error_id(p), 0u);
        // The decoded packet's name must appear quoted in its line, tying the variant chosen to
        // the Command key it was read from.
        CHECK(c.line.find(std::string("\"") + std::string(packet_name(p)) + "\"") != std::string::npos);
        CHECK(same_text(packet_text(p, kPrettyStyle), c.pretty, c.line));
        if (!c.fields(p)) {
            std::fprintf(stderr, "  fields of %s\n", c.line.c_str());
            CHECK(false);
        }
    }
    for (bool s : seen) CHECK(s);
}

TEST(joint_angles_through_the_joint_formats) {
    // The decoded angles are in the controller's degrees, J1 to J9 from 10 to 90.
    ResponsePacket p = decoded(R"({"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":1,"JointAngle":)"
                               R"({"J1":10,"J2":20,"J3":30,"J4":40,"J5":50,"J6":60,"J7":70,"J8":80,"J9":90}})");
    const JointAngles& j = as<FrcReadJointAnglesResponse>(p)->joint_angles;
    // π/180 as a float, so 10 * k is about 0.17453 rad.
    const float k = 0.017453292f;
    struct Case {
        JointFormat format;
        const JointTemplate& axes;
        std::array<float, 9> want;
    } cases[] = {
        {JointFormat::FanucDeg, templates::six(), {10, 20, 30, 40, 50, 60, 70, 80, 90}},
        {JointFormat::AbsDeg, templates::six(), {10, 20, 50, 40, 50, 60, 70, 80, 90}},
        {JointFormat::FanucRad, templates::six(), {10 * k, 20 * k, 30 * k, 40 * k, 50 * k, 60 * k, 70, 80, 90}},
        {JointFormat::FanucRad, templates::six_linear_track(), {10 * k, 20 * k, 30 * k, 40 * k, 50 * k, 60 * k, 70, 80, 90}},
        {JointFormat::AbsRad, templates::six(), {10 * k, 20 * k, 50 * k, 40 * k, 50 * k, 60 * k, 70, 80, 90}},
        {JointFormat::AbsDeg, templates::four(), {10, 20, 50, 40, 50, 60, 70, 80, 90}},
    };
    for (const auto& c : cases) {
        // The second format is the source the stored angles are in; converting returns a new
        // value, so j keeps its degrees.
        std::array<float, 9> got = j.converted(c.format, JointFormat::FanucDeg, c.axes).as_array();
        for (size_t i = 0; i < 9; ++i) {
            if (!near(got[i], c.want[i])) {
                std::fprintf(stderr, "  format %d j%zu: got %g want %g\n", int(c.format), i + 1, got[i], c.want[i]);
                CHECK(false);
            }
        }
    }
    // The stored angles stay in the controller's degrees.
    CHECK(j.j3 == 30);
}

TEST(reply_widths_and_reading_rules) {
    // The fields every GetStatus line needs, so only ServoReady and TPMode change between those
    // cases.
    const std::string status = R"("RMIMotionStatus":0,"ProgramStatus":0,"SingleStepMode":0,"NumberUTool":1,"NumberUFrame":1)";
    // Each case is a reply line and the outcome it must give. A field wider than its record
    // rejects the whole line. A null optional counts as absent. A numeric Command tag indexes the
    // response order, 12 for FRC_ReadDIN. An array form is read by position, and extra elements
    // are rejected.
    struct Case {
        std::string line;
        std::string result;
    } cases[] = {
        // "GroupMask" is 16 bits wide in the reply, 8 in the request.
        {R"({"Command":"FRC_Initialize","ErrorID":0,"GroupMask":65535})", "read FRC_Initialize"},
        {R"({"Command":"FRC_Initialize","ErrorID":0,"GroupMask":65536})", kNoMatch},
        {R"({"Command":"FRC_Initialize","ErrorID":0,"GroupMask":null})", "read FRC_Initialize"},
        {R"({"Command":"FRC_Initialize","ErrorID":0})", "read FRC_Initialize"},
        // "RegisterNumber" is signed 16 bits in the reply, unsigned in the request.
        {std::string(R"({"Command":"FRC_ReadPositionRegister","ErrorID":0,"RegisterNumber":-32768,"Configuration":)") +
             kConfigText + R"(,"Position":)" + kPosText + "}",
         "read FRC_ReadPositionRegister"},
        {std::string(R"({"Command":"FRC_ReadPositionRegister","ErrorID":0,"RegisterNumber":32768,"Configuration":)") +
             kConfigText + R"(,"Position":)" + kPosText + "}",
         kNoMatch},
        // The 16-bit "ErrorID" of FRC_SetOverRide and FRC_ReadError.
        {R"({"Command":"FRC_SetOverRide","ErrorID":65535})", "read FRC_SetOverRide"},
        {R"({"Command":"FRC_Abort","ErrorID":70000})", "read FRC_Abort"},
        {R"({"Command":"FRC_ReadError","ErrorID":65535,"ErrorData":"x"})", "read FRC_ReadError"},
        {R"({"Command":"FRC_ReadError","ErrorID":12,"ErrorData":"x"})", "read FRC_ReadError"},
        // Without its text it is no FRC_ReadError reply, only the controller's error.
        {R"({"Command":"FRC_ReadError","ErrorID":12})", "controller error 12"},
        {R"({"Command":"FRC_ReadError","ErrorID":0})", kNoMatch},
        {R"({"Command":"FRC_ReadError","ErrorID":0,"ErrorData":7})", kNoMatch},
        {R"({"Command":"FRC_ReadError","ErrorID":0,"ErrorData":"x","ErrorData5":null})", "read FRC_ReadError"},
        {R"({"Command":"FRC_Abort","ErrorID":-1})", kNoMatch},
        {R"({"Command":"FRC_SetOverRide","ErrorID":-1})", kNoMatch},
        // Status values are signed 8 bits.
        {R"({"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":-1,"TPMode":-128,)" + status + "}", "read FRC_GetStatus"},
        {R"({"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":128,"TPMode":0,)" + status + "}", kNoMatch},
        // "UFrameNumber": unsigned here, signed in the frame data reply; the tool number unsigned in both.
        {R"({"Command":"FRC_GetUFrameUTool","UFrameNumber":255,"UToolNumber":255,"ErrorID":0})", "read FRC_GetUFrameUTool"},
        {R"({"Command":"FRC_GetUFrameUTool","UFrameNumber":-1,"UToolNumber":1,"ErrorID":0})", kNoMatch},
        {std::string(R"({"Command":"FRC_ReadUFrameData","ErrorID":0,"UFrameNumber":128,"Frame":)") + kFrameText + "}",
         kNoMatch},
        {std::string(R"({"Command":"FRC_ReadUToolData","ErrorID":0,"UToolNumber":-1,"Frame":)") + kFrameText + "}",
         kNoMatch},
        // Frame keys: ours or the earlier lower-case ones, each field once.
        {std::string(R"({"Command":"FRC_ReadUToolData","ErrorID":0,"UToolNumber":1,"Frame":)") +
             R"({"x":1,"Y":2,"z":3,"W":4,"p":5,"R":6}})",
         "read FRC_ReadUToolData"},
        {std::string(R"({"Command":"FRC_ReadUToolData","ErrorID":0,"UToolNumber":1,"Frame":)") +
             R"({"X":1,"x":1,"Y":2,"Z":3,"W":4,"P":5,"R":6}})",
         kNoMatch},
        {std::string(R"({"Command":"FRC_ReadUToolData","ErrorID":0,"UToolNumber":1,"Frame":)") +
             R"({"X":1,"Y":2,"Z":3,"W":4,"P":5}})",
         kNoMatch},
        // The controller's answer to a packet it cannot read, and its touch-up notices.
        {R"({"Command" : "Unknown", "ErrorID" : 2556941})", "controller error 2556941"},
        {R"({"Command":"Unknown","ErrorID":0})", kNoMatch},
        {R"({"Command":"Unknown"})", kNoMatch},
        {R"({"Command":"TouchUp","PositionID":3,"Representation":"Cartesian","Configuration":)" +
             std::string(kConfigText) + R"(,"Position":)" + kPosText + "}",
         "notice TouchUp"},
        {R"({"Command":"TouchUp","PositionID":4,"Representation":"Joint","JointAngles":{"J1":1.5,"J2":0,"J3":0,)"
         R"("J4":0,"J5":0,"J6":0}})",
         "notice TouchUp"},
        {R"({"Command":"touchup","PositionID":3})", kNoMatch},
        {R"({"Command":"TouchUp","Command":"TouchUp"})", kNoMatch},
        // "PortValue" is a number in the reply.
        {R"({"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":1,"PortValue":"ON"})", kNoMatch},
        {R"({"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":65536,"PortValue":0})", kNoMatch},
        // "Group" is optional and unsigned 8 bits.
        {R"({"Command":"FRC_SetUFrameUTool","ErrorID":0,"Group":255})", "read FRC_SetUFrameUTool"},
        {R"({"Command":"FRC_SetUFrameUTool","ErrorID":0,"Group":256})", kNoMatch},
        {R"({"Command":"FRC_SetUFrameUTool","ErrorID":0,"Group":null})", "read FRC_SetUFrameUTool"},
        {R"({"Command":"FRC_SetUFrameUTool","ErrorID":null})", kNoMatch},
        {R"({"Command":"FRC_Abort","ErrorID":0.0})", kNoMatch},
        // A speed is any number; a time tag an unsigned 32-bit one.
        {R"({"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":0,"Speed":3})", "read FRC_ReadTCPSpeed"},
        {R"({"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":0,"Speed":"3"})", kNoMatch},
        {R"({"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":-1,"Speed":3})", kNoMatch},
        {R"({"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":4294967296,"Speed":3})", kNoMatch},
        // The joint angles come under the singular key, with all nine.
        {R"({"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":0,"JointAngles":{"J1":0,"J2":0,"J3":0,"J4":0,"J5":0,"J6":0,"J7":0,"J8":0,"J9":0}})",
         kNoMatch},
        {R"({"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":0,"JointAngle":{"J1":0,"J2":0,"J3":0,"J4":0,"J5":0,"J6":0}})",
         kNoMatch},
        // Tag by index in the response order, array forms.
        {R"({"Command":12,"ErrorID":0,"PortNumber":1,"PortValue":1})", "read FRC_ReadDIN"},
        {R"({"Command":4,"ErrorID":3,"ErrorData":"x"})", "read FRC_ReadError"},
        {R"({"Command":21,"ErrorID":0})", kNoMatch},
        {R"({"Command":"frc_readdin","ErrorID":0,"PortNumber":1,"PortValue":1})", kNoMatch},
        {R"(["FRC_Initialize",0])", "read FRC_Initialize"},
        {R"(["FRC_Initialize",0,null])", "read FRC_Initialize"},
        {R"(["FRC_GetUFrameUTool",1,2,0])", "read FRC_GetUFrameUTool"},
        {R"(["FRC_ReadDIN",0,5,1])", "read FRC_ReadDIN"},
        {R"(["FRC_ReadDIN",0,5,1,2])", kNoMatch},
        {R"(["FRC_ReadError",12])", kNoMatch},
        {R"(["FRC_ReadError",12,null,"x"])", "read FRC_ReadError"},
    };
    for (const auto& c : cases) {
        // The result is "read" plus a name, "controller error" plus an ID, "notice TouchUp", or a
        // decoder message such as kNoMatch.
        std::string got = outcome(c.line);
        if (got != c.result) std::fprintf(stderr, "  %s\n    got  %s\n    want %s\n", c.line.c_str(), got.c_str(), c.result.c_str());
        CHECK_EQ(got, c.result);
    }
    // A speed beyond the float's range is kept as infinity and shown as null.
    ResponsePacket fast = decoded(R"({"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":0,"Speed":1e39})");
    CHECK(std::isinf(as<FrcReadTCPSpeedResponse>(fast)->speed));
    // The writer prints a non-finite value as null, as for the refused request above.
    CHECK(packet_text(fast, kPrettyStyle).find("\"Speed\": null") != std::string::npos);
}

TEST(error_ids_of_every_response) {
    // The union's error ID: 0 for FRC_ReadError whatever it carries, the
    // 16-bit one of FRC_SetOverRide widened, every other as sent.
    struct Case {
        const char* line;
        uint32_t id;
    } cases[] = {
        {R"({"Command":"FRC_ReadError","ErrorID":5,"ErrorData":"x"})", 0},
        {R"({"Command":"FRC_SetOverRide","ErrorID":65535})", 65535},
        {R"({"Command":"FRC_Reset","ErrorID":4294967295})", 4294967295u},
        {R"({"Command":"FRC_Initialize","ErrorID":2556941,"GroupMask":1})", 2556941},
    };
    // error_id on the packet and union_error_id on its family must agree for each case.
    for (const auto& c : cases) {
        ResponsePacket p = decoded(c.line);
        CHECK_EQ(error_id(p), c.id);
        CHECK_EQ(union_error_id(std::get<CommandResponse>(p)), c.id);
    }
    // A FRC_ReadError reply settles its handle with the reply, not an error.
    auto judged = judge_reply(decode_reply(R"({"Command":"FRC_ReadError","ErrorID":5,"ErrorData":"x"})"), "FRC_ReadError");
    CHECK(std::holds_alternative<ResponsePacket>(judged));
    // Copies are independent, texts included.
    ResponsePacket original = decoded(R"({"Command":"FRC_ReadError","ErrorID":1,"ErrorData":"a","ErrorData3":"c"})");
    // After the original is overwritten with a default packet, the copy still holds its own texts,
    // and the fields the line left out are still empty.
    ResponsePacket copy = original;
    original = ResponsePacket{};
    const auto* r = as<FrcReadErrorResponse>(copy);
    CHECK(r && r->error_data == "a" && r->error_data3 == "c" && !r->error_data2 && !r->error_data4);
}

TEST(controller_error_replies_of_every_command) {
    // What controllers send when a command fails: the ErrorID without the
    // data fields of a success (or an ID wider than the record's field).
    // Every one reaches the caller as that controller error.
    struct Case {
        const char* line;
        const char* expected;
        const char* text;
    } cases[] = {
        {R"({"Command":"FRC_Initialize","ErrorID":2556941})", "FRC_Initialize", "Invalid RMI Command. (2556941)"},
        {R"({"Command":"FRC_Abort","ErrorID":2556937})", "FRC_Abort", "RMI is Not Running. (2556937)"},
        {R"({"Command":"FRC_Pause","ErrorID":2556937})", "FRC_Pause", "RMI is Not Running. (2556937)"},
        {R"({"Command":"FRC_Continue","ErrorID":2556938})", "FRC_Continue", "TP Program is Not Paused. (2556938)"},
        {R"({"Command":"FRC_ReadError","ErrorID":2556929})", "FRC_ReadError", "Internal System Error. (2556929)"},
        {R"({"Command":"FRC_ReadError","ErrorID":2556929,"Count":1,"ErrorData":""})", "FRC_ReadError",
         "Internal System Error. (2556929)"},
        {R"({"Command":"FRC_SetUFrameUTool","ErrorID":2556930,"Group":1})", "FRC_SetUFrameUTool",
         "Invalid UTool Number. (2556930)"},
        {R"({"Command":"FRC_ReadPositionRegister","ErrorID":2556932,"RegisterNumber":1000})",
         "FRC_ReadPositionRegister", "Invalid Position Register. (2556932)"},
        {R"({"Command":"FRC_WritePositionRegister","ErrorID":2556932})", "FRC_WritePositionRegister",
         "Invalid Position Register. (2556932)"},
        {R"({"Command":"FRC_SetOverRide","ErrorID":2556933})", "FRC_SetOverRide", "Invalid Speed Override. (2556933)"},
        {R"({"Command":"FRC_GetStatus","ErrorID":2556943})", "FRC_GetStatus", "Invalid Controller State. (2556943)"},
        {R"({"Command":"FRC_GetUFrameUTool","ErrorID":2556967,"Group":9})", "FRC_GetUFrameUTool",
         "Invalid Group Number. (2556967)"},
        {R"({"Command":"FRC_WriteUToolData","ErrorID":2556930})", "FRC_WriteUToolData", "Invalid UTool Number. (2556930)"},
        {R"({"Command":"FRC_ReadUFrameData","ErrorID":2556931,"UFrameNumber":99})", "FRC_ReadUFrameData",
         "Invalid UFrame Number. (2556931)"},
        {R"({"Command":"FRC_WriteUFrameData","ErrorID":2556931})", "FRC_WriteUFrameData",
         "Invalid UFrame Number. (2556931)"},
        {R"({"Command":"FRC_ReadUToolData","ErrorID":2556930})", "FRC_ReadUToolData", "Invalid UTool Number. (2556930)"},
        {R"({"Command":"FRC_Reset","ErrorID":2556940})", "FRC_Reset", "Cannot Reset Controller. (2556940)"},
        {R"({"Command":"FRC_ReadDIN","ErrorID":2556966,"PortNumber":9999})", "FRC_ReadDIN", "Invalid Port Number. (2556966)"},
        {R"({"Command":"FRC_WriteDOUT","ErrorID":2556966})", "FRC_WriteDOUT", "Invalid Port Number. (2556966)"},
        {R"({"Command":"FRC_ReadCartesianPosition","ErrorID":2556967})", "FRC_ReadCartesianPosition",
         "Invalid Group Number. (2556967)"},
        {R"({"Command":"FRC_ReadJointAngles","ErrorID":2556935,"TimeTag":0})", "FRC_ReadJointAngles",
         "Controller Servo is Off. (2556935)"},
        {R"({"Command":"FRC_ReadTCPSpeed","ErrorID":2556937})", "FRC_ReadTCPSpeed", "RMI is Not Running. (2556937)"},
        // An ID outside the controller's table still fails the command.
        {R"({"Command":"FRC_ReadDIN","ErrorID":1})", "FRC_ReadDIN", "Unrecognized FANUC Error ID (0)"},
        // A command the controller could not read is answered under no command's name.
        {R"({"Command" : "Unknown", "ErrorID" : 2556941})", "FRC_GetStatus", "Invalid RMI Command. (2556941)"},
    };
    for (const auto& c : cases) {
        // judge_reply gives either the response or a CodecError; got stays "reply" when there is
        // no error, so the mismatch shows in the output.
        auto judged = judge_reply(decode_reply(c.line), c.expected);
        std::string got = "reply";
        if (auto* e = std::get_if<CodecError>(&judged)) got = RmiError::from_codec(*e).text();
        std::string want = std::string("Fanuc returned error#: ") + c.text;
        if (got != want) std::fprintf(stderr, "  %s\n    got  %s\n", c.line, got.c_str());
        CHECK_EQ(got, want);
    }
    // A reply of another command, successful, is the wrong packet.
    auto other = judge_reply(decode_reply(R"({"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":1,"PortValue":0})"),
                             "FRC_WriteDOUT");
    CHECK(std::holds_alternative<CodecError>(other) &&
          RmiError::from_codec(std::get<CodecError>(other)).text() == "Packet type does not match expected type");
}

TEST(union_names_follow_each_family_order) {
    // Requests and responses are paired by name, never by index.
    Command c = FrcReadDIN{5};
    CHECK_EQ(c.index(), 16u);
    CHECK_EQ(packet_name(c), std::string_view("FRC_ReadDIN"));
    CommandResponse r = FrcReadDINResponse{};
    CHECK_EQ(r.index(), 12u);
    CHECK_EQ(packet_name(r), std::string_view("FRC_ReadDIN"));
    // Every one of the 21 Command names must also name a CommandResponse alternative.
    for (size_t i = 0; i < 21; ++i) {
        std::string_view name = PacketUnion<Command>::names[i];
        CHECK(name_index<CommandResponse>(name).has_value());
    }
}

TEST_MAIN()

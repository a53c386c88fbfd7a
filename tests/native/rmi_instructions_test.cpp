// RMI instructions on the wire: every instruction through the send path's
// builder with its SequenceID, the number forms of both texts, the fields
// Python cannot set, the feature gates on instruction keys, the refusal of
// non-finite numbers in every float field, and every acknowledgement decoded
// from reply text.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "check.hpp"
#include "rmi/error.hpp"
#include "rmi/proto/framing.hpp"
#include "rmi/proto/send.hpp"

using namespace tarvik;
using namespace tarvik::rmi;
using namespace tarvik::rmi::proto;

namespace {

// Option sets: both options, only R921, or only R640.
const SoftwareOption kBoth[] = {SoftwareOption::R921, SoftwareOption::R640};
const SoftwareOption kR921[] = {SoftwareOption::R921};
const SoftwareOption kR640[] = {SoftwareOption::R640};

// By default the gates get major version 7 with both options, which every instruction in these
// tests passes.
GateInput gates(uint8_t major = 7, std::span<const SoftwareOption> options = kBoth) { return {major, options}; }

// A NaN or an infinity is put into one float field at a time to test the refusal.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Values in declaration order. kConf shows the same numbers under their wire keys.
Configuration config() { return {1, 2, 1, 0, 0, 0, -1, 0, 0}; }
// Only X varies, so the via position (X 1) can be told from the target (X 300) in kVia.
Position pos(float x = 300) { return {x, -20.5f, 100, 180, 0, 90, 0, 0, 0}; }
JointAngles joints() { return {10, -20.5f, 30, 0, 90, 0, 0, 0, 0}; }
LocalConditionBlock lcb() { return {LcbType::TB, 5, PortType::DOUT, 3, OnOff::ON}; }

// Expected compact wire fragments. Whole floats keep a ".0", so 300 is written as 300.0.
const std::string kConf = R"("Configuration":{"UToolNumber":1,"UFrameNumber":2,"Front":1,"Up":0,"Left":0,"Flip":0,)"
                          R"("Turn4":-1,"Turn5":0,"Turn6":0})";
const std::string kPos = R"("Position":{"X":300.0,"Y":-20.5,"Z":100.0,"W":180.0,"P":0.0,"R":90.0,"Ext1":0.0,"Ext2":0.0,)"
                         R"("Ext3":0.0})";
const std::string kVia = R"("ViaConfiguration":{"UToolNumber":1,"UFrameNumber":2,"Front":1,"Up":0,"Left":0,"Flip":0,)"
                         R"("Turn4":-1,"Turn5":0,"Turn6":0},"ViaPosition":{"X":1.0,"Y":-20.5,"Z":100.0,"W":180.0,)"
                         R"("P":0.0,"R":90.0,"Ext1":0.0,"Ext2":0.0,"Ext3":0.0})";
const std::string kJoints = R"("JointAngle":{"J1":10.0,"J2":-20.5,"J3":30.0,"J4":0.0,"J5":90.0,"J6":0.0,"J7":0.0,)"
                            R"("J8":0.0,"J9":0.0})";
// PortType DOUT is written as the number 1, while LCBType and portValue are strings, and the port
// keys start lower-case.
const std::string kLcb = R"("LCBType":"TB","LCBValue":5,"PortType":1,"portNumber":3,"portValue":"ON")";

// A motion with its target and speed filled as the Python constructor would.
template <class M>
M motion(SpeedType speed_type = SpeedType::MMSec, uint32_t speed = 100, TermType term_type = TermType::CNT,
         uint8_t term_value = 50) {
    // Value-initialised, so every optional field starts empty and writes no key. The requires
    // checks fill only the members this motion type has, so one template serves Cartesian,
    // circular and joint-angle motions.
    M m{};
    if constexpr (requires { m.position; }) {
        m.configuration = config();
        m.position = pos();
    }
    if constexpr (requires { m.via_position; }) {
        m.via_configuration = config();
        m.via_position = pos(1);
    }
    if constexpr (requires { m.joint_angles; }) m.joint_angles = joints();
    m.speed_type = speed_type;
    // Cast to the motion's own speed type. The cases pass only values that type holds, such as
    // 4294967295 for the relative linear motion.
    m.speed = static_cast<decltype(m.speed)>(speed);
    m.term_type = term_type;
    m.term_value = term_value;
    return m;
}

// Wraps a body in braces and CR LF, as the writer frames a packet.
std::string line(const std::string& body) { return "{" + body + "}\r\n"; }

// Returns the refusal text, or "sent" when building succeeds. A successful build draws a number
// from counter, and the gate test relies on that to count sends.
std::string refusal(const SendPacket& p, SequenceCounter& counter, GateInput g = gates()) {
    try {
        build_outgoing(p, g, counter);
    } catch (const CodecError& e) {
        return RmiError::from_codec(e).text();
    }
    return "sent";
}

// Gives "controller error N" when decoding falls back to ControllerErrorReply, the parse error's
// text when json::Error is thrown, and "decoded" otherwise.
std::string decode_error(const std::string& text) {
    try {
        Reply r = decode_reply(text);
        if (auto* e = std::get_if<ControllerErrorReply>(&r)) return "controller error " + std::to_string(e->error_id);
    } catch (const json::Error& e) {
        return e.what();
    }
    return "decoded";
}

// Every rejected reply must give this exact message, whichever rule it broke.
const char* kNoMatch = "data did not match any variant of untagged enum ResponsePacket";

}  // namespace

// Each instruction kind, with optional fields set at their extremes, goes through build_outgoing.
// Keys come out in a fixed order, whatever order the fields were assigned in.
TEST(every_instruction_on_the_wire) {
    auto full_linear = motion<FrcLinearMotion>();
    full_linear.accel_override = 80;
    full_linear.lcb = lcb();
    // Brace order maps to OffsetPRNumber, VisionPRNumber and ToolOffsetPRNumber, as the expected
    // wire shows.
    full_linear.offset_registers = {1, 2, 3};
    full_linear.coord = OnOff::OFF;
    full_linear.alim = -5;
    full_linear.alim_reg = 0;
    // A bool in an on/off field is written "ON", as MROT and WristJoint below also show.
    full_linear.no_blend = true;
    full_linear.wrist_joint = OnOff::OFF;
    full_linear.mrot = OnOff::ON;

    // Speed at the 32-bit unsigned maximum and ALIM at the 32-bit signed maximum must be written
    // whole.
    auto relative = motion<FrcLinearRelative>(SpeedType::InchMin, 4294967295u, TermType::FINE, 0);
    relative.alim = 2147483647;
    relative.wrist_joint = true;
    relative.mrot = true;

    auto relative_jrep = motion<FrcLinearRelativeJRep>(SpeedType::MilliSeconds, 65535, TermType::CR, 100);
    relative_jrep.alim_reg = 65535;

    auto joint = motion<FrcJointMotion>();
    // A local condition block at its upper values uses ROUT, which is written as PortType 2.
    joint.lcb = LocalConditionBlock{LcbType::TA, 65535, PortType::ROUT, 65535, OnOff::OFF};
    auto joint_relative = motion<FrcJointRelative>();
    joint_relative.accel_override = 0;
    joint_relative.offset_registers.vision_offset = 9;

    auto circular = motion<FrcCircularMotion>(SpeedType::MMSec, 50, TermType::FINE, 0);
    circular.wrist_joint = true;
    auto circular_relative = motion<FrcCircularRelative>();
    circular_relative.no_blend = true;
    circular_relative.lcb = lcb();

    auto joint_jrep = motion<FrcJointMotionJRep>(SpeedType::TimeSec, 2000, TermType::CNT, 50);
    joint_jrep.accel_override = 80;
    joint_jrep.no_blend = true;
    auto joint_relative_jrep = motion<FrcJointRelativeJRep>();
    auto linear_jrep = motion<FrcLinearMotionJRep>();
    linear_jrep.coord = OnOff::ON;
    linear_jrep.wrist_joint = OnOff::ON;

    // The speed fragment that motion()'s defaults produce.
    const std::string speed = R"("SpeedType":"mmSec","Speed":100,"TermType":"CNT","TermValue":50)";
    struct Case {
        Instruction instruction;
        std::string body;  // after "SequenceID"
    } cases[] = {
        {FrcWaitDIN{0, 4294967295u, OnOff::OFF}, R"("PortNumber":4294967295,"PortValue":"OFF")"},
        {FrcSetUFrame{0, 3}, R"("FrameNumber":3)"},
        {FrcSetUTool{0, 255}, R"("ToolNumber":255)"},
        {FrcWaitTime{0, 0.1f}, R"("Time":0.10000000149011612)"},
        {FrcSetPayLoad{0, 0}, R"("ScheduleNumber":0)"},
        {FrcCall{0, "A\"B\\C\nD\xc3\xa9\x01"}, R"("ProgramName":"A\"B\\C\nD)" "\xc3\xa9" R"(\u0001")"},
        {full_linear, kConf + "," + kPos + "," + speed + R"(,"ACC":80,)" + kLcb +
                          R"(,"OffsetPRNumber":1,"VisionPRNumber":2,"ToolOffsetPRNumber":3,"Coord":"OFF","ALIM":-5,)"
                          R"("ALIMREG":0,"NoBlend":"ON","WristJoint":"OFF","MROT":"ON")"},
        {relative, kConf + "," + kPos + R"(,"SpeedType":"InchMin","Speed":4294967295,"TermType":"FINE","TermValue":0,)"
                                        R"("ALIM":2147483647,"WristJoint":"ON","MROT":"ON")"},
        {relative_jrep, kJoints + R"(,"SpeedType":"mSec","Speed":65535,"TermType":"CR","TermValue":100,)"
                                  R"("ALIMREG":65535)"},
        {joint, kConf + "," + kPos + "," + speed +
                    R"(,"LCBType":"TA","LCBValue":65535,"PortType":2,"portNumber":65535,"portValue":"OFF")"},
        {joint_relative, kConf + "," + kPos + "," + speed + R"(,"ACC":0,"VisionPRNumber":9)"},
        {circular, kConf + "," + kPos + "," + kVia +
                       R"(,"SpeedType":"mmSec","Speed":50,"TermType":"FINE","TermValue":0,"WristJoint":"ON")"},
        {circular_relative, kConf + "," + kPos + "," + kVia + "," + speed + "," + kLcb + R"(,"NoBlend":"ON")"},
        {joint_jrep, kJoints + R"(,"SpeedType":"Time","Speed":2000,"TermType":"CNT","TermValue":50,"ACC":80,)"
                               R"("NoBlend":"ON")"},
        {joint_relative_jrep, kJoints + "," + speed},
        {linear_jrep, kJoints + "," + speed + R"(,"Coord":"ON","WristJoint":"ON")"},
    };
    // After reset(40) the next number is 41, and each successful build takes the next one, so case
    // k gets 41 + k.
    SequenceCounter counter;
    counter.reset(40);
    uint32_t number = 41;
    for (const auto& c : cases) {
        SendPacket packet{c.instruction};
        // packet_name gives the Instruction tag, which is also the reply name the send path
        // expects.
        std::string name(packet_name(packet));
        Outgoing out = build_outgoing(packet, gates(), counter);
        std::string expected =
            line(R"("Instruction":")" + name + R"(","SequenceID":)" + std::to_string(number) + "," + c.body);
        if (out.bytes != expected) std::fprintf(stderr, "  got      %s  expected %s", out.bytes.c_str(), expected.c_str());
        CHECK_EQ(out.bytes, expected);
        // The outgoing record carries the number it drew and the name its acknowledgement must
        // have.
        CHECK_EQ(out.sequence_id, number);
        CHECK_EQ(out.expected_reply, std::string_view(name));
        // The packet given stays unnumbered: its text still shows null.
        CHECK(packet_text(packet, kPrettyStyle).find("\"SequenceID\": null,\n") != std::string::npos);
        ++number;
    }
}

TEST(examples_and_number_forms) {
    SequenceCounter counter;
    // reset(6) makes the first build below take SequenceID 7.
    counter.reset(6);
    CHECK_EQ(build_outgoing(Instruction{FrcWaitTime{0, 1.5f}}, gates(), counter).bytes,
             std::string("{\"Instruction\":\"FRC_WaitTime\",\"SequenceID\":7,\"Time\":1.5}\r\n"));
    // The time as both texts show it: the wire widens to 64 bits first.
    struct Case {
        float time;
        const char* wire;
        const char* pretty;
    } cases[] = {
        {0.1f, "0.10000000149011612", "0.1"},
        {1.5f, "1.5", "1.5"},
        {300.25f, "300.25", "300.25"},
        {100.0f, "100.0", "100.0"},
        {-0.0f, "-0.0", "-0.0"},
        {1e15f, "999999986991104.0", "1e+15"},
        {1e12f, "999999995904.0", "1000000000000.0"},
        {1e16f, "1.0000000272564224e+16", "1e+16"},
        {0.000001f, "9.999999974752427e-7", "0.000001"},
        {1e-5f, "9.999999747378752e-6", "0.00001"},
        {1e-7f, "1.0000000116860974e-7", "1e-7"},
        {-1.5e-7f, "-1.500000053056283e-7", "-1.5e-7"},
    };
    // Every case draws a new number, but only the Time value is compared.
    for (const auto& c : cases) {
        SendPacket p{Instruction{FrcWaitTime{0, c.time}}};
        std::string wire = build_outgoing(p, gates(), counter).bytes;
        // The 7 skips the `"Time":` text. Everything after it is compared, closing brace and CR LF
        // included, so no trailing bytes can slip through.
        std::string wire_value = wire.substr(wire.find("\"Time\":") + 7);
        CHECK_EQ(wire_value, std::string(c.wire) + "}\r\n");
        std::string pretty = packet_text(p, kPrettyStyle);
        // The 8 skips `"Time": ` with its space. The pretty form ends with a newline and a brace
        // and has no CR LF.
        CHECK_EQ(pretty.substr(pretty.find("\"Time\": ") + 8), std::string(c.pretty) + "\n}");
        if (wire_value != std::string(c.wire) + "}\r\n") std::fprintf(stderr, "  wire %s", wire_value.c_str());
    }
}

// Every float of every instruction: a NaN or an infinity is refused before a
// number is drawn, naming its key, while the text form writes null.
TEST(non_finite_numbers_are_refused_everywhere) {
    // Each motion below poisons one coordinate or joint angle, so the refusal must name that
    // field's own key.
    auto bad_position = motion<FrcLinearMotion>();
    bad_position.position.ext3 = kInf;
    auto bad_x = motion<FrcJointRelative>();
    bad_x.position.x = kNaN;
    auto bad_via = motion<FrcCircularMotion>();
    bad_via.via_position.y = -kInf;
    auto bad_via_rel = motion<FrcCircularRelative>();
    bad_via_rel.via_position.r = kNaN;
    auto bad_relative = motion<FrcLinearRelative>();
    bad_relative.position.w = kNaN;
    auto bad_joint = motion<FrcJointMotion>();
    bad_joint.position.z = kInf;
    auto j1 = motion<FrcLinearRelativeJRep>();
    j1.joint_angles.j1 = kNaN;
    auto j9 = motion<FrcJointMotionJRep>();
    j9.joint_angles.j9 = kInf;
    auto j5 = motion<FrcJointRelativeJRep>();
    j5.joint_angles.j5 = -kInf;
    auto j7 = motion<FrcLinearMotionJRep>();
    j7.joint_angles.j7 = kNaN;
    struct Case {
        Instruction instruction;
        const char* key;
    } cases[] = {
        {FrcWaitTime{0, kNaN}, "Time"}, {FrcWaitTime{0, -kInf}, "Time"}, {bad_position, "Ext3"}, {bad_x, "X"},
        {bad_via, "Y"}, {bad_via_rel, "R"}, {bad_relative, "W"}, {bad_joint, "Z"}, {j1, "J1"}, {j9, "J9"},
        {j5, "J5"}, {j7, "J7"},
    };
    // A fresh counter: every case is refused, so none of them may take a number.
    SequenceCounter counter;
    for (const auto& c : cases) {
        SendPacket p{c.instruction};
        // The refusal reaches RmiError as a JSON error naming the key of the non-finite field.
        CHECK_EQ(refusal(p, counter), "Rmi JSON error: the value under `" + std::string(c.key) +
                                          "` is not a finite number and cannot be sent");
        // The pretty text of the same packet writes null for that field instead of refusing.
        CHECK(packet_text(p, kPrettyStyle).find("\"" + std::string(c.key) + "\": null") != std::string::npos);
    }
    // After twelve refusals the first good build still gets 1, which proves no refusal drew a
    // number.
    CHECK_EQ(build_outgoing(Instruction{FrcWaitTime{0, 1}}, gates(), counter).sequence_id, 1u);
}

TEST(feature_gates_on_instruction_keys) {
    // ALIM needs major version 5 and the R921 option, and the version is checked first: version 4
    // fails on the version even with both options. ALIMREG has the same rule. In jrep_alim both
    // are set, and ALIM, the earlier key, is named.
    auto with_alim = motion<FrcLinearMotion>();
    with_alim.alim = 5;
    auto with_alim_reg = motion<FrcLinearRelativeJRep>();
    with_alim_reg.alim_reg = 2;
    auto jrep_alim = motion<FrcLinearMotionJRep>();
    jrep_alim.alim = -1;
    jrep_alim.alim_reg = 1;
    // ToolOffsetPRNumber needs only major version 4 and no option, and the other two offset
    // registers have no gate at all.
    auto tool_offset = motion<FrcJointMotion>();
    tool_offset.offset_registers.tool_offset = 4;
    auto other_offsets = motion<FrcJointMotion>();
    other_offsets.offset_registers = {1, 2, std::nullopt};
    // MROT needs R640 and a WristJoint key, with no version floor. Without R640 the missing option
    // is reported before the missing WristJoint. MROT and WristJoint set to OFF still pass as
    // present keys.
    auto mrot_only = motion<FrcLinearRelative>();
    mrot_only.mrot = true;
    auto mrot_wrist = mrot_only;
    mrot_wrist.wrist_joint = true;
    auto circular_mrot = motion<FrcCircularMotion>();
    circular_mrot.mrot = true;
    circular_mrot.wrist_joint = true;
    auto circular_mrot_only = motion<FrcCircularRelative>();
    circular_mrot_only.mrot = true;
    auto linear_onoff = motion<FrcLinearMotion>();
    linear_onoff.mrot = OnOff::OFF;
    linear_onoff.wrist_joint = OnOff::OFF;
    auto joint_mrot = motion<FrcJointMotionJRep>();
    joint_mrot.mrot = OnOff::ON;
    auto with_lcb = motion<FrcJointRelativeJRep>();
    with_lcb.lcb = lcb();

    const char* kPass = "sent";
    struct Case {
        Instruction instruction;
        GateInput gates;
        const char* result;
    } cases[] = {
        {with_alim, gates(4), "Rmi feature gate validation error: ALIM: Requires major version 5 or higher"},
        {with_alim, gates(5, {}), "Rmi feature gate validation error: ALIM: Missing software option 'R921'"},
        {with_alim, gates(5, kR640), "Rmi feature gate validation error: ALIM: Missing software option 'R921'"},
        {with_alim, gates(5, kR921), kPass},
        {with_alim_reg, gates(4, kR921), "Rmi feature gate validation error: ALIMREG: Requires major version 5 or higher"},
        {with_alim_reg, gates(9, {}), "Rmi feature gate validation error: ALIMREG: Missing software option 'R921'"},
        {with_alim_reg, gates(5, kR921), kPass},
        {jrep_alim, gates(4, {}), "Rmi feature gate validation error: ALIM: Requires major version 5 or higher"},
        {jrep_alim, gates(5, kR921), kPass},
        {tool_offset, gates(3), "Rmi feature gate validation error: ToolOffsetPRNumber: Requires major version 4 or higher"},
        {tool_offset, gates(4, {}), kPass},
        {other_offsets, gates(1, {}), kPass},
        {mrot_only, gates(7, kR640), "Rmi feature gate validation error: MROT: Field 'WristJoint' is missing, required by 'unknown'"},
        {mrot_only, gates(7, {}), "Rmi feature gate validation error: MROT: Missing software option 'R640'"},
        {mrot_wrist, gates(7, kR921), "Rmi feature gate validation error: MROT: Missing software option 'R640'"},
        {mrot_wrist, gates(1, kR640), kPass},
        {circular_mrot, gates(1, kR640), kPass},
        {circular_mrot_only, gates(7, kR640), "Rmi feature gate validation error: MROT: Field 'WristJoint' is missing, required by 'unknown'"},
        {linear_onoff, gates(1, kR640), kPass},
        // The joint motions carry MROT without WristJoint: never sent.
        {joint_mrot, gates(), "Rmi feature gate validation error: MROT: Field 'WristJoint' is missing, required by 'unknown'"},
        // A local condition block is always written whole.
        {with_lcb, gates(1, {}), kPass},
        {FrcCall{0, "MAIN"}, gates(1, {}), kPass},
    };
    // counter.value() must equal the number of sends so far, and a refusal draws no number.
    SequenceCounter counter;
    uint32_t sent = 0;
    for (const auto& c : cases) {
        std::string got = refusal(SendPacket{c.instruction}, counter, c.gates);
        if (got != c.result) std::fprintf(stderr, "  got %s\n", got.c_str());
        CHECK_EQ(got, std::string(c.result));
        if (got == kPass) ++sent;
        CHECK_EQ(counter.value(), sent);  // a refused instruction draws no number
    }
    // The largest instruction's keys all reach the gates.
    std::string_view keys[64];
    // The linear motion with every optional field set is the largest instruction.
    auto full = motion<FrcLinearMotion>();
    full.accel_override = 1;
    full.lcb = lcb();
    full.offset_registers = {1, 2, 3};
    full.coord = OnOff::ON;
    full.alim = 1;
    full.alim_reg = 1;
    full.no_blend = true;
    full.wrist_joint = OnOff::ON;
    full.mrot = OnOff::ON;
    // wire_keys lists only the top-level keys: 2 header keys plus 21 body keys gives 23. The keys
    // nested inside Configuration and Position are not counted.
    size_t n = wire_keys(SendPacket{Instruction{full}}, keys);
    CHECK_EQ(n, 23u);
    CHECK(keys[0] == "Instruction" && keys[1] == "SequenceID" && keys[22] == "MROT");
}

TEST(every_acknowledgement_decoded) {
    // i is both the numeric tag in the third form and the source of the sequence number i + 1.
    for (size_t i = 0; i < kInstructionNames.size(); ++i) {
        std::string name(kInstructionNames[i]);
        // Four forms of one acknowledgement. First, the tagged object in order. Second, keys
        // reordered with an unknown "Extra" that is ignored. Third, the instruction given by its
        // index. Fourth, the array [name, ErrorID, SequenceID].
        const std::string forms[] = {
            R"({"Instruction":")" + name + R"(","ErrorID":0,"SequenceID":)" + std::to_string(i + 1) + "}",
            R"({"SequenceID":)" + std::to_string(i + 1) + R"(,"Extra":[1,{"a":null}],"ErrorID":0,"Instruction":")" +
                name + R"("})",
            R"({"Instruction":)" + std::to_string(i) + R"(,"ErrorID":0,"SequenceID":)" + std::to_string(i + 1) + "}",
            R"([")" + name + R"(",0,)" + std::to_string(i + 1) + "]",
        };
        for (const auto& text : forms) {
            Reply reply = decode_reply(text);
            CHECK(std::holds_alternative<ResponsePacket>(reply));
            if (!std::holds_alternative<ResponsePacket>(reply)) continue;
            const auto& packet = std::get<ResponsePacket>(reply);
            const auto* ack = std::get_if<InstructionResponse>(&packet);
            // The InstructionResponse variant's index must equal the name's position in
            // kInstructionNames.
            CHECK(ack && ack->index() == i);
            if (!ack) continue;
            std::visit([&](const auto& r) { CHECK(r.error_id == 0 && r.sequence_id == i + 1); }, *ack);
            CHECK_EQ(packet_name(packet), kInstructionNames[i]);
            // The pretty text always shows the name and the canonical key order, even when the
            // input used an index or an array.
            CHECK_EQ(packet_text(packet, kPrettyStyle),
                     "{\n  \"Instruction\": \"" + name + "\",\n  \"ErrorID\": 0,\n  \"SequenceID\": " +
                         std::to_string(i + 1) + "\n}");
            // The handle of the request of the same name takes it.
            auto judged = judge_reply(reply, kInstructionNames[i]);
            CHECK(std::holds_alternative<ResponsePacket>(judged));
        }
    }
    // Both fields take the full 32-bit unsigned range, including 0 and 4294967295.
    struct Case {
        const char* text;
        uint32_t error_id;
        uint32_t sequence_id;
    } values[] = {
        {R"({"Instruction":"FRC_Call","ErrorID":3,"SequenceID":7})", 3, 7},
        {R"({"Instruction":"FRC_SetUFrame","ErrorID":4294967295,"SequenceID":4294967295})", 4294967295u, 4294967295u},
        {R"({"Instruction":"FRC_SetPayLoad","ErrorID":0,"SequenceID":0})", 0, 0},
        {R"(["FRC_SetUTool",0,3])", 0, 3},
    };
    for (const auto& c : values) {
        Reply reply = decode_reply(c.text);
        const auto& packet = std::get<ResponsePacket>(reply);
        // error_id reads the value from the packet without knowing its instruction kind.
        CHECK_EQ(error_id(packet), c.error_id);
        std::visit([&](const auto& r) { CHECK(r.error_id == c.error_id && r.sequence_id == c.sequence_id); },
                   std::get<InstructionResponse>(packet));
    }
}

TEST(acknowledgements_refused) {
    // Each text breaks one rule. A field is missing, negative or past 32 bits, or a number is
    // written as a float, a string, a bool or null. A key appears twice, or the name differs in
    // case or by a space. The index is out of range. The array lacks or adds an element. The text
    // is not an object or array.
    const char* refused[] = {
        R"({"Instruction":"FRC_LinearMotion","ErrorID":0})",
        R"({"Instruction":"FRC_LinearMotion","SequenceID":1})",
        R"({"Instruction":"FRC_Call","ErrorID":-1,"SequenceID":1})",
        R"({"Instruction":"FRC_Call","ErrorID":0,"SequenceID":-1})",
        R"({"Instruction":"FRC_Call","ErrorID":0,"SequenceID":4294967296})",
        R"({"Instruction":"FRC_Call","ErrorID":0.0,"SequenceID":1})",
        R"({"Instruction":"FRC_Call","ErrorID":0,"SequenceID":5.0})",
        R"({"Instruction":"FRC_Call","ErrorID":"0","SequenceID":1})",
        R"({"Instruction":"FRC_Call","ErrorID":false,"SequenceID":1})",
        R"({"Instruction":"FRC_Call","ErrorID":null,"SequenceID":1})",
        R"({"Instruction":"FRC_Call","ErrorID":0,"SequenceID":1,"SequenceID":1})",
        R"({"Instruction":"FRC_Call","Instruction":"FRC_Call","ErrorID":0,"SequenceID":1})",
        R"({"Instruction":"FRC_linearMotion","ErrorID":0,"SequenceID":1})",
        R"({"Instruction":"FRC_LinearMotion ","ErrorID":0,"SequenceID":1})",
        R"({"Instruction":"FRC_CALL","ErrorID":0,"SequenceID":1})",
        R"({"Instruction":16,"ErrorID":0,"SequenceID":1})",
        R"({"Instruction":-1,"ErrorID":0,"SequenceID":1})",
        R"({"Instruction":6.0,"ErrorID":0,"SequenceID":1})",
        R"({"Instruction":null,"ErrorID":0,"SequenceID":1})",
        R"({"Instruction":["FRC_Call"],"ErrorID":0,"SequenceID":1})",
        R"({"ErrorID":0,"SequenceID":1})",
        R"([])",
        R"(["FRC_WaitDIN",0])",
        R"(["FRC_WaitDIN",0,5,9])",
        R"(["FRC_WaitDIN","0",5])",
        R"([16,0,5])",
        R"("FRC_WaitDIN")",
        R"(7)",
        R"(null)",
    };
    for (const char* text : refused) {
        std::string got = decode_error(text);
        if (got != kNoMatch) std::fprintf(stderr, "  %s: %s\n", text, got.c_str());
        CHECK_EQ(got, std::string(kNoMatch));
    }
    // The array form by index decodes too.
    Reply by_index = decode_reply(R"([15,0,5])");
    CHECK_EQ(packet_name(std::get<ResponsePacket>(by_index)), std::string_view("FRC_LinearMotionJRep"));
}

TEST_MAIN()

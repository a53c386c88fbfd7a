// The pure send path: wire bytes of every packet kind, feature gates, the
// refusal of numbers a controller cannot read, and SequenceID numbering.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "check.hpp"
#include "rmi/error.hpp"
#include "rmi/proto/send.hpp"

using namespace tarvik;
using namespace tarvik::rmi;
using namespace tarvik::rmi::proto;

namespace {

const SoftwareOption kR921[] = {SoftwareOption::R921};
const SoftwareOption kR640[] = {SoftwareOption::R640};

// Defaults to major version 7 with no software options, which is enough for every packet
// `build_outgoing` is handed here to pass its gates.
GateInput gates(uint8_t major = 7, std::span<const SoftwareOption> options = {}) { return {major, options}; }

// Builds an FRC_WaitTime instruction with its first field 0 and the given time; as an instruction
// it draws a SequenceID when built.
SendPacket wait_time(float t) { return Instruction{FrcWaitTime{0, t}}; }

// Returns the `RmiError` text when `build_outgoing` throws `CodecError`, else "sent"; the counter
// is shared by reference so the caller can check whether a refused build used up a number.
std::string refusal(SendPacket p, SequenceCounter& counter, GateInput g = gates()) {
    try {
        build_outgoing(std::move(p), g, counter);
    } catch (const CodecError& e) {
        return RmiError::from_codec(e).text();
    }
    return "sent";
}

// Maps an empty result from `check_feature_gates` to "pass" and any error to its text, so each
// table row compares one string.
std::string gate_text(std::vector<std::string_view> keys, std::string_view name, uint8_t major,
                      std::span<const SoftwareOption> options = {}) {
    auto e = check_feature_gates(keys, name, major, options);
    return e ? e->text() : "pass";
}

}  // namespace

TEST(wire_bytes_of_each_kind) {
    SequenceCounter counter;
    // `bytes` is the exact wire form with its CRLF ending; `expected` is the reply name
    // `build_outgoing` reports for the packet.
    struct Case {
        SendPacket packet;
        const char* bytes;
        const char* expected;
    } cases[] = {
        {Communication{FrcConnect{}}, "{\"Communication\":\"FRC_Connect\"}\r\n", "FRC_Connect"},
        {Communication{FrcDisconnect{}}, "{\"Communication\":\"FRC_Disconnect\"}\r\n", "FRC_Disconnect"},
        {Command{FrcAbort{}}, "{\"Command\":\"FRC_Abort\"}\r\n", "FRC_Abort"},
        {Command{FrcGetStatus{}}, "{\"Command\":\"FRC_GetStatus\"}\r\n", "FRC_GetStatus"},
        {Command{FrcReset{}}, "{\"Command\":\"FRC_Reset\"}\r\n", "FRC_Reset"},
        {wait_time(1.5f), "{\"Instruction\":\"FRC_WaitTime\",\"SequenceID\":1,\"Time\":1.5}\r\n", "FRC_WaitTime"},
        {wait_time(0.1f), "{\"Instruction\":\"FRC_WaitTime\",\"SequenceID\":2,\"Time\":0.10000000149011612}\r\n",
         "FRC_WaitTime"},
        {wait_time(1e15f), "{\"Instruction\":\"FRC_WaitTime\",\"SequenceID\":3,\"Time\":999999986991104.0}\r\n",
         "FRC_WaitTime"},
    };
    // One counter serves all rows, so the three WaitTime rows are numbered 1, 2, 3 in table order;
    // the communications and commands before them carry no SequenceID and do not advance it. The
    // 0.1f row shows the float sent at its full double value, and 1e15f keeps a trailing ".0".
    for (auto& c : cases) {
        Outgoing out = build_outgoing(c.packet, gates(), counter);
        CHECK_EQ(out.bytes, std::string(c.bytes));
        CHECK_EQ(out.expected_reply, std::string_view(c.expected));
    }
    // The text form shows the request unnumbered, with its own digits.
    CHECK_EQ(packet_text(wait_time(0.1f), kPrettyStyle),
             std::string("{\n  \"Instruction\": \"FRC_WaitTime\",\n  \"SequenceID\": null,\n  \"Time\": 0.1\n}"));
    // In pretty text a command shows only its kind, with no SequenceID key.
    CHECK_EQ(packet_text(SendPacket{Command{FrcAbort{}}}, kPrettyStyle),
             std::string("{\n  \"Command\": \"FRC_Abort\"\n}"));
    // `wire_keys` fills the caller's array and returns how many keys it wrote; eight slots leave
    // room beyond the three a WaitTime has.
    std::string_view keys[8];
    size_t n = wire_keys(wait_time(1), keys);
    CHECK(n == 3 && keys[0] == "Instruction" && keys[1] == "SequenceID" && keys[2] == "Time");
}

TEST(numbers_follow_connect_and_skip_no_refused_instruction) {
    SequenceCounter counter;
    CHECK_EQ(build_outgoing(wait_time(1), gates(), counter).sequence_id, 1u);
    // A command gets sequence_id 0 and does not consume a number, so the next instruction gets 2,
    // not 3.
    CHECK_EQ(build_outgoing(Command{FrcAbort{}}, gates(), counter).sequence_id, 0u);  // commands take none
    CHECK_EQ(build_outgoing(wait_time(1), gates(), counter).sequence_id, 2u);
    // NaN and both infinities are each refused before numbering; the next build still gets 3, so a
    // refusal never uses up a number.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        CHECK_EQ(refusal(wait_time(bad), counter),
                 std::string("Rmi JSON error: the value under `Time` is not a finite number and cannot be sent"));
    }
    CHECK_EQ(build_outgoing(wait_time(1), gates(), counter).sequence_id, 3u);
    // `reset()` with no argument starts over, so the next instruction is numbered 1.
    counter.reset();  // a new session
    CHECK_EQ(build_outgoing(wait_time(1), gates(), counter).sequence_id, 1u);
    // Seeding with 4294967294 makes the next number the largest `uint32_t`; after it numbering
    // wraps to 1, never to 0.
    counter.reset(4294967294u);
    std::vector<uint32_t> got;
    for (int i = 0; i < 4; ++i) got.push_back(build_outgoing(wait_time(1), gates(), counter).sequence_id);
    CHECK((got == std::vector<uint32_t>{4294967295u, 1u, 1u, 2u}));
    // `sequence_id_after` skips 0 in both places it could land: after 0 and after the maximum,
    // each giving 1.
    CHECK_EQ(sequence_id_after(0), 1u);
    CHECK_EQ(sequence_id_after(4294967295u), 1u);
}

TEST(feature_gates) {
    // `result` is either "pass" or the exact text of the first gate that fails. In the rows below,
    // ALIM reports its version before its missing R921, and reports the version even when listed
    // after ALIMREG. A missing companion field is named as "required by 'unknown'". Only
    // "FRC_CALL", not "FRC_Call", is held to version 4.
    struct Case {
        std::vector<std::string_view> keys;
        const char* name;
        uint8_t major;
        std::span<const SoftwareOption> options;
        const char* result;
    } cases[] = {
        {{"Instruction", "ALIM"}, "FRC_LinearMotion", 4, {}, "ALIM: Requires major version 5 or higher"},
        {{"Instruction", "ALIM"}, "FRC_LinearMotion", 5, {}, "ALIM: Missing software option 'R921'"},
        {{"Instruction", "ALIM"}, "FRC_LinearMotion", 5, kR921, "pass"},
        {{"Instruction", "ALIMREG", "ALIM"}, "FRC_LinearMotion", 4, {}, "ALIM: Requires major version 5 or higher"},
        {{"Instruction", "ALIMREG"}, "FRC_LinearMotion", 6, {}, "ALIMREG: Missing software option 'R921'"},
        {{"Instruction", "MROT"}, "FRC_LinearRelative", 7, kR640,
         "MROT: Field 'WristJoint' is missing, required by 'unknown'"},
        {{"Instruction", "MROT"}, "FRC_LinearRelative", 7, {}, "MROT: Missing software option 'R640'"},
        {{"Instruction", "MROT", "WristJoint"}, "FRC_LinearRelative", 7, kR640, "pass"},
        {{"Instruction", "ToolOffsetPRNumber"}, "FRC_LinearMotion", 3, {},
         "ToolOffsetPRNumber: Requires major version 4 or higher"},
        {{"LCBType", "LCBValue", "PortType", "portNumber", "portValue"}, "FRC_JointMotion", 1, {}, "pass"},
        {{"LCBType", "LCBValue", "PortType"}, "FRC_JointMotion", 7, {},
         "LCBType: Field 'portNumber' is missing, required by 'unknown'"},
        {{"portValue"}, "FRC_JointMotion", 7, {}, "portValue: Field 'LCBType' is missing, required by 'unknown'"},
        // Rules sharing conditions met once still leave the later rules to check.
        {{"ALIM", "ALIMREG", "LCBType", "LCBValue", "PortType", "portNumber", "portValue", "MROT"},
         "FRC_LinearRelative", 7, kR921, "MROT: Missing software option 'R640'"},
        {{"Command", "PortNumber", "PortValue"}, "FRC_WriteDOUT", 1, {}, "pass"},
        {{"Instruction", "SequenceID", "ProgramName"}, "FRC_Call", 1, {}, "pass"},
        {{"Instruction"}, "FRC_CALL", 3, {}, "FRC_CALL: Requires major version 4 or higher"},
    };
    for (const auto& c : cases) {
        std::string got = gate_text(c.keys, c.name, c.major, c.options);
        // Prints the actual text first, so a failing row shows what came back and not just that it
        // differed.
        if (got != c.result) std::fprintf(stderr, "  got %s\n", got.c_str());
        CHECK_EQ(got, std::string(c.result));
    }
    // Refused on the caller's thread with the gate's text.
    auto e = RmiError::feature_gate(*check_feature_gates(std::vector<std::string_view>{"ALIM"}, "x", 4, {}));
    CHECK_EQ(e.text(), std::string("Rmi feature gate validation error: ALIM: Requires major version 5 or higher"));
}

TEST_MAIN()

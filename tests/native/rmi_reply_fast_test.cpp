// The fast way a reply line is read when the reply it answers is known: the
// controller's plain form goes straight into the record, and whatever it
// reads must be exactly what the tree reader makes of the same line; every
// other line (errors, notices, odd forms, damage) gets the tree's outcome.
// Seeds: one reply of every response record, written by our writer, and a
// few written by hand; each is damaged in many small ways.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "rmi/proto/envelope.hpp"

using namespace tarvik;
using namespace tarvik::rmi::proto;

namespace {

struct Seed {
    std::string line;
    std::string_view expected;  // the reply awaited
};

template <class U>
void add_family(std::vector<Seed>& out) {
    [&]<size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                using P = std::variant_alternative_t<I, U>;
                if constexpr (Packet<P>) {
                    out.push_back({packet_text(ResponsePacket(U(P{})), json::Style{}), P::frc});
                }
            }(),
            ...);
    }(std::make_index_sequence<union_size<U>()>{});
}

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    add_family<CommunicationResponse>(out);
    add_family<CommandResponse>(out);
    add_family<InstructionResponse>(out);
    const std::vector<Seed> by_hand = {
        {R"({"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":1,"RMIMotionStatus":0,"ProgramStatus":0,)"
         R"("SingleStepMode":0,"NumberUTool":10,"NumberUFrame":9})",
         "FRC_GetStatus"},
        {R"({ "Command" : "FRC_GetStatus", "ErrorID" : 0, "NumberUFrame" : -9, "ServoReady" : 1, "TPMode" : 1, )"
         R"("RMIMotionStatus" : 0, "ProgramStatus" : 0, "SingleStepMode" : 0, "NumberUTool" : 10, "Extra" : "x" })",
         "FRC_GetStatus"},
        {R"({"Command":"FRC_ReadCartesianPosition","ErrorID":0,"TimeTag":4294967295,"Configuration":{"UToolNumber":1,)"
         R"("UFrameNumber":2,"Front":1,"Up":1,"Left":0,"Flip":0,"Turn4":-1,"Turn5":0,"Turn6":1},"Position":{"X":0.1,)"
         R"("Y":2,"Z":-3.5,"W":180,"P":-90,"R":0,"Ext1":0,"Ext2":0,"Ext3":1e15},"Group":1})",
         "FRC_ReadCartesianPosition"},
        {R"({"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":5421,"JointAngle":{"J1":10.0,"J2":20.0,"J3":30.0,)"
         R"("J4":40.0,"J5":50.0,"J6":60.0,"J7":70.0,"J8":80.0,"J9":90.0},"Group":1})",
         "FRC_ReadJointAngles"},
        {R"({"Command":"FRC_ReadError","ErrorID":0,"Count":1,"ErrorData":"SRVO-001 \u0041 \"quoted\""})", "FRC_ReadError"},
        {R"({"Instruction":"FRC_LinearMotion","ErrorID":0,"SequenceID":4294967295})", "FRC_LinearMotion"},
        {R"({"Instruction":"FRC_WaitTime","ErrorID":2556957,"SequenceID":3})", "FRC_WaitTime"},
        {R"({"Communication":"FRC_Connect","ErrorID":0,"PortNumber":16002,"MajorVersion":7,"MinorVersion":0})",
         "FRC_Connect"},
        {R"({"Communication":"FRC_SystemFault","SequenceID":2})", "FRC_GetStatus"},
        {R"({"Command":"FRC_SetOverRide","ErrorID":2556929})", "FRC_SetOverRide"},
        // A controller's frame reply, and one with the lower-case keys of earlier versions.
        {R"({"Command" : "FRC_ReadUFrameData", "ErrorID" : 0, "UFrameNumber" : 1, "Frame" : { "X" : 1.5, )"
         R"("Y" : 2.5, "Z" : 3.5, "W" : 0.0, "P" : 0.0, "R" : 90.0 } })",
         "FRC_ReadUFrameData"},
        {R"({"Command":"FRC_ReadUToolData","ErrorID":0,"UToolNumber":2,"Frame":{"x":0,"y":0,"z":140,"w":180,"p":0,)"
         R"("r":0},"Group":1})",
         "FRC_ReadUToolData"},
    };
    out.insert(out.end(), by_hand.begin(), by_hand.end());
    return out;
}

// The whole outcome of reading a line: the packet's text, the controller
// error, or the reader's message.
std::string outcome(const Reply& r) {
    if (const auto* e = std::get_if<ControllerErrorReply>(&r))
        return "controller error " + std::string(e->packet_name) + " " + std::to_string(e->error_id);
    if (std::holds_alternative<TouchUpNotice>(r)) return "notice";
    return "read " + packet_text(std::get<ResponsePacket>(r), json::Style{});
}

template <class F>
std::string outcome_of(F&& read) {
    try {
        return outcome(read());
    } catch (const json::Error& e) {
        return std::string("error ") + e.what();
    }
}

int disagreements = 0;

void agree(const std::string& line, std::string_view expected) {
    const std::string fast = outcome_of([&] { return decode_reply(line, expected); });
    const std::string tree = outcome_of([&] { return decode_reply(line); });
    if (fast == tree) return;
    if (++disagreements <= 5) {
        std::fprintf(stderr, "  line     %s\n  awaiting %.*s\n  fast     %s\n  tree     %s\n", line.c_str(),
                     static_cast<int>(expected.size()), expected.data(), fast.c_str(), tree.c_str());
    }
}

// The plain reader alone (no fallback), for the record the name selects.
bool taken_fast(const std::string& line, std::string_view expected) {
    static constexpr std::string_view tags[] = {"Communication", "Command", "Instruction"};
    CommunicationResponse a;
    CommandResponse b;
    InstructionResponse c;
    return read_plain_packet(line, expected, tags, a) || read_plain_packet(line, expected, tags, b) ||
           read_plain_packet(line, expected, tags, c);
}

}  // namespace

TEST(the_plain_form_of_every_reply_is_read_the_fast_way) {
    // Member records with optional fields are left to the tree on purpose;
    // none of the replies has one, so every seed reading cleanly must go fast.
    for (const Seed& s : seeds()) {
        const std::string tree = outcome_of([&] { return decode_reply(s.line); });
        const bool clean = tree.rfind("read ", 0) == 0 &&
                           tree.find(std::string("\"") + std::string(s.expected) + "\"") != std::string::npos;
        if (clean != taken_fast(s.line, s.expected)) {
            std::fprintf(stderr, "  %s: tree %s, fast %s\n", s.line.c_str(), tree.c_str(),
                         clean ? "declined" : "taken");
            CHECK(false);
        }
        agree(s.line, s.expected);
    }
    CHECK_EQ(disagreements, 0);
}

TEST(a_line_not_in_the_plain_form_gets_the_tree_outcome) {
    const std::vector<Seed> cases = {
        // another reply, notices, an error without the data fields, the answer to a packet not understood
        {R"({"Command":"FRC_Abort","ErrorID":0})", "FRC_GetStatus"},
        {R"({"Communication":"FRC_Terminate"})", "FRC_GetStatus"},
        {R"({"Command":"TouchUp","PositionID":2,"Representation":"Joint","JointAngles":{"J1":1,"J2":2}})",
         "FRC_GetStatus"},
        {R"({"Command":"FRC_GetStatus","ErrorID":2556943})", "FRC_GetStatus"},
        {R"({"Command" : "Unknown", "ErrorID" : 2556941})", "FRC_GetStatus"},
        // the tag not first, twice, as an index, beside another family's tag
        {R"({"ErrorID":0,"Command":"FRC_Abort"})", "FRC_Abort"},
        {R"({"Command":"FRC_Abort","ErrorID":0,"Command":"FRC_Abort"})", "FRC_Abort"},
        {R"({"Command":1,"ErrorID":0})", "FRC_Abort"},
        {R"({"Command":"FRC_Abort","ErrorID":0,"Instruction":"FRC_WaitTime","SequenceID":1})", "FRC_Abort"},
        {R"({"Command":"FRC_Abort","ErrorID":0,"Communication":"FRC_Disconnect"})", "FRC_Abort"},
        // array form, escapes in the tag's key, a field twice, wrong widths
        {R"(["FRC_Abort",0])", "FRC_Abort"},
        {R"({"Comm\u0061nd":"FRC_Abort","ErrorID":0})", "FRC_Abort"},
        {R"({"Command":"FRC_\u0041bort","ErrorID":0})", "FRC_Abort"},
        {R"({"Command":"FRC_Abort","ErrorID":0,"ErrorID":0})", "FRC_Abort"},
        {R"({"Command":"FRC_SetOverRide","ErrorID":70000})", "FRC_SetOverRide"},
        {R"({"Command":"FRC_Abort","ErrorID":-0})", "FRC_Abort"},
        {R"({"Command":"FRC_Abort","ErrorID":0.0})", "FRC_Abort"},
        // unknown members nested deeper than the reader allows, trailing text
        {R"({"Command":"FRC_Abort","ErrorID":0,"X":)" + std::string(200, '[') + std::string(200, ']') + "}",
         "FRC_Abort"},
        {R"({"Command":"FRC_Abort","ErrorID":0,"X":[1,{"a":null}]})", "FRC_Abort"},
        {R"({"Command":"FRC_Abort","ErrorID":0} x)", "FRC_Abort"},
        {R"({"Command":"FRC_Abort","ErrorID":0)", "FRC_Abort"},
        {"", "FRC_Abort"},
    };
    for (const Seed& c : cases) agree(c.line, c.expected);
    CHECK_EQ(disagreements, 0);
}

TEST(damaged_replies_get_the_tree_outcome) {
    // Every single-byte deletion, duplication and replacement of every seed,
    // then random runs of two to four such changes.
    static const std::string alphabet = "{}[],:\" \\-.0129eE+aunlN";
    std::mt19937 rng(20261217);
    for (const Seed& s : seeds()) {
        const std::string& base = s.line;
        for (size_t i = 0; i < base.size(); ++i) {
            agree(base.substr(0, i) + base.substr(i + 1), s.expected);
            agree(base.substr(0, i + 1) + base.substr(i), s.expected);
            for (char c : alphabet) {
                std::string v = base;
                v[i] = c;
                agree(v, s.expected);
            }
        }
        for (int k = 0; k < 400; ++k) {
            std::string v = base;
            const int changes = 2 + static_cast<int>(rng() % 3);
            for (int j = 0; j < changes && !v.empty(); ++j) {
                const size_t at = rng() % v.size();
                switch (rng() % 3) {
                    case 0: v.erase(at, 1); break;
                    case 1: v.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
                    default: v[at] = alphabet[rng() % alphabet.size()]; break;
                }
            }
            agree(v, s.expected);
        }
    }
    CHECK_EQ(disagreements, 0);
}

int main() { return check::run_all(); }

// Joint movement limits: the worked calculate values, the JSON form and its
// reader messages, and the text forms.
#include <cmath>
#include <limits>
#include <string>

#include "check.hpp"
#include "json/reader.hpp"
#include "stmo/proto/limits.hpp"

using namespace tarvik::stmo;

namespace {

// Builds a constraint whose tables are easy to trace: no_payload entry i holds 10*(i+1) and
// max_payload entry i holds 5*(i+1). With the 20-entry tables that the reader messages expect,
// they run 10..200 and 5..100.
AxisMotionConstraint tens_and_fives() {
    AxisMotionConstraint c;
    for (size_t i = 0; i < kTableLen; ++i) {
        c.no_payload[i] = 10.0f * float(i + 1);
        c.max_payload[i] = 5.0f * float(i + 1);
    }
    return c;
}

// Fills the first six of the nine joint slots with copies of one joint and sets vmax to 1000.
// Slots 6 to 8 stay empty, which is why the JSON form ends in three nulls.
JointMovementLimits six_axes() {
    JointMovementLimits l;
    l.vmax = 1000;
    JointMovementLimit j{tens_and_fives(), tens_and_fives(), tens_and_fives()};
    for (size_t i = 0; i < 6; ++i) l.joints[i] = j;
    return l;
}

// Returns the reader's message for text that should be refused, or "no error" if it parses. Only
// tarvik::json::Error is caught, so any other exception still ends the test.
std::string read_error(const std::string& text) {
    try {
        JointMovementLimits::from_json(text);
    } catch (const tarvik::json::Error& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(calculate_worked_values) {
    // Each row is speed, payload, vmax, max_payload and the expected result. With vmax 100, speed
    // 25 picks entry 4 (50 with no payload, 25 at full payload), and payload 1 of 2 lands halfway
    // at 37.5. Payload above max_payload counts as full. Negative payload or a max_payload of 0
    // counts as none. A vmax of 0 or below takes entry 0. Speed 120 gives 240, past the last
    // entry's 200.
    struct Case {
        double speed, payload, vmax, max_payload, result;
    } cases[] = {
        {25, 1, 100, 2, 37.5}, {25, 0, 100, 2, 50.0}, {3, 0, 100, 2, 10.0},  {100, 0, 100, 2, 200.0},
        {120, 0, 100, 2, 240.0}, {50, 5, 100, 2, 50.0}, {50, 1, 0, 2, 7.5},  {50, 1, 100, 0, 100.0},
        // exactly on a step, below the first step, negative payload, negative vmax
        {35, 0, 100, 2, 70.0}, {5, 0, 100, 2, 10.0}, {4.9, 2, 100, 2, 5.0}, {50, -1, 100, 2, 100.0},
        {50, 0, -100, 2, 10.0},
    };
    AxisMotionConstraint c = tens_and_fives();
    for (const auto& k : cases) {
        double got = c.calculate(k.speed, k.payload, k.vmax, k.max_payload);
        // Prints the inputs and result of a mismatching row before the check, so the report shows
        // which row it was.
        if (std::fabs(got - k.result) > 1e-9) std::fprintf(stderr, "  %g %g %g %g -> %g\n", k.speed, k.payload, k.vmax, k.max_payload, got);
        CHECK(std::fabs(got - k.result) < 1e-9);
    }
    // A NaN speed gives NaN (never a table index made from NaN); a NaN vmax
    // is no vmax: entry 0.
    double nan = std::nan("");
    CHECK(std::isnan(c.calculate(nan, 0, 100, 2)));
    // Entry 0 with no payload is 10, the same value a vmax of 0 gives.
    CHECK_EQ(c.calculate(50, 0, nan, 2), 10.0);
    JointMovementLimit j{tens_and_fives(), tens_and_fives(), tens_and_fives()};
    // JointMovementLimit::calculate returns one result per constraint for the same four arguments.
    // With identical tables, all three equal the 37.5 of the first row.
    auto [v, a, jk] = j.calculate(25, 1, 100, 2);
    CHECK(v == 37.5 && a == 37.5 && jk == 37.5);
}

TEST(json_form_has_nine_slots_and_reads_back) {
    JointMovementLimits l = six_axes();
    // A value that is not whole shows that the writer gives the short form 0.1 rather than the
    // float's full decimal expansion, while whole values keep a trailing .0.
    l.joints[0]->velocity.no_payload[0] = 0.1f;
    std::string text = l.as_json();
    // rfind from position 0 only matches at the start, so this is a starts-with check.
    CHECK(text.rfind("{\"vmax\":1000,\"joints\":[{\"velocity\":{\"no_payload\":[0.1,20.0,", 0) == 0);
    // The size guard keeps substr within the text. The tail is slots 6 to 8, written as null.
    CHECK(text.size() > 20 && text.substr(text.size() - 17) == ",null,null,null]}");
    JointMovementLimits back = JointMovementLimits::from_json(text);
    CHECK_EQ(back.vmax, 1000u);
    for (size_t i = 0; i < kMaxJoints; ++i) {
        CHECK_EQ(back.joints[i].has_value(), l.joints[i].has_value());
        if (back.joints[i]) {
            CHECK(back.joints[i]->velocity.no_payload == l.joints[i]->velocity.no_payload);
            CHECK(back.joints[i]->jerk.max_payload == l.joints[i]->jerk.max_payload);
        }
    }
    // Writing what was read must give the same text byte for byte, so the number formatting has to
    // survive a read.
    CHECK_EQ(back.as_json(), text);
}

TEST(json_reader_accepts_slots_with_nulls_array_forms_and_extra_keys) {
    JointMovementLimits l = six_axes();
    l.joints[0].reset();
    l.joints[2].reset();
    l.joints[6] = l.joints[1];
    std::string text = l.as_json();
    // Puts an unknown key right after the opening brace; the reader must skip it, nested array
    // included.
    text.insert(1, "\"comment\": {\"a\": [1, 2]}, ");
    JointMovementLimits back = JointMovementLimits::from_json(text);
    // Null slots read back as empty, and set slots keep their place, including joint 6 beyond the
    // six that six_axes fills.
    CHECK(!back.joints[0] && back.joints[1] && !back.joints[2] && back.joints[6] && !back.joints[7]);
    // Array form: each constraint is [no_payload, max_payload], each joint is [velocity,
    // acceleration, jerk], and the whole value is [vmax, joints] with all nine slots present.
    std::string table = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]";
    std::string axis = "[" + table + "," + table + "]";
    std::string joint = "[" + axis + "," + axis + "," + axis + "]";
    JointMovementLimits arr = JointMovementLimits::from_json("[5, [" + joint + ",null,null,null,null,null,null,null,null]]");
    CHECK_EQ(arr.vmax, 5u);
    // acceleration is the second axis, and max_payload[19] is the last number of its second table,
    // 20.
    CHECK(arr.joints[0] && arr.joints[0]->acceleration.max_payload[19] == 20.0f);
}

TEST(json_reader_messages) {
    std::string nulls8 = "[null,null,null,null,null,null,null,null]";
    // Messages give where the reader stopped. In the first row, the 11-character prefix plus the
    // 46-character array ends at column 57, so the missing vmax is reported at the closing brace,
    // column 58. In the eight-slot row, the 22-character prefix plus the 41-character array puts
    // the short array's end at column 63.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"{\"joints\": [null,null,null,null,null,null,null,null,null]}", "missing field `vmax` at line 1 column 58"},
        {"{\"vmax\": 1, \"joints\": " + nulls8 + "}",
         "invalid length 8, expected an array of length 9 at line 1 column 63"},
        {"{\"vmax\": 1, \"vmax\": 2}", "duplicate field `vmax` at line 1 column 18"},
        {"[1]", "invalid length 1, expected struct JointMovementLimits with 2 elements at line 1 column 3"},
        {"{\"vmax\": 1, \"joints\": [[]]}",
         "invalid length 0, expected struct JointMovementLimit with 3 elements at line 1 column 25"},
        {"{\"vmax\": 1, \"joints\": [{\"velocity\": [[]]}]}",
         "invalid length 0, expected an array of length 20 at line 1 column 39"},
        {"{\"vmax\": 1, \"joints\": [{\"velocity\": [[1]]}]}",
         "invalid length 1, expected an array of length 20 at line 1 column 40"},
        {"{\"vmax\": 1, \"joints\": [{\"velocity\": 3}]}",
         "invalid type: integer `3`, expected struct AxisMotionConstraint at line 1 column 37"},
        {"{\"vmax\": 1, \"joints\": [{\"velocity\": [1, 2, 3]}]}",
         "invalid type: integer `1`, expected an array of length 20 at line 1 column 38"},
        {"{\"vmax\": 1, \"joints\": [[1, 2, 3, 4]]}",
         "invalid type: integer `1`, expected struct AxisMotionConstraint at line 1 column 25"},
        {"{\"vmax\": 1, \"joints\": [{\"velocity\": []}]}",
         "invalid length 0, expected struct AxisMotionConstraint with 2 elements at line 1 column 38"},
        {"{\"vmax\": 1, \"joints\": [null,null,null,null,null,null,null,null,null]} x",
         "trailing characters at line 1 column 71"},
        {"{\"vmax\": 1, \"joints\": [null,null,null,null,null,null,null,null,null],}",
         "trailing comma at line 1 column 70"},
        {"{\"vmax\": true}", "invalid type: boolean `true`, expected u32 at line 1 column 13"},
        {"[]", "invalid length 0, expected struct JointMovementLimits with 2 elements at line 1 column 2"},
        {"null", "invalid type: null, expected struct JointMovementLimits at line 1 column 4"},
    };
    for (const auto& c : cases) {
        std::string got = read_error(c.text);
        // Shows input, result and expected message for a mismatching row before the check.
        if (got != c.message) std::fprintf(stderr, "  input %s\n    got  %s\n    want %s\n", c.text.c_str(), got.c_str(), c.message.c_str());
        CHECK_EQ(got, c.message);
    }
}

TEST(non_finite_values_are_written_as_null_and_refused_on_reading) {
    JointMovementLimits l = six_axes();
    // A NaN and a negative infinity go into jerk max_payload entries 4 and 5 of joint 3.
    l.joints[3]->jerk.max_payload[4] = std::numeric_limits<float>::quiet_NaN();
    l.joints[3]->jerk.max_payload[5] = -std::numeric_limits<float>::infinity();
    std::string text = l.as_json();
    // Both values land between their neighbours 20.0 and 35.0 and are written as null, since JSON
    // has no form for them.
    CHECK(text.find("20.0,null,null,35.0") != std::string::npos);
    // On reading, the same null is refused where a float is needed, so such a table can be written
    // but not read back. Only the message start is checked, since the column depends on where
    // joint 3 sits in the text.
    CHECK(read_error(text).rfind("invalid type: null, expected f32 at line 1 column ", 0) == 0);
}

TEST(text_forms) {
    AxisMotionConstraint c = tens_and_fives();
    // Very small and very large values switch to exponent form (1e-5, 1.5e16), while the other
    // entries keep a trailing .0.
    c.no_payload[1] = 1e-5f;
    c.max_payload[0] = 1.5e16f;
    std::string t = c.text();
    CHECK(t.rfind("AxisMotionConstraint(no_payload: [10.0, 1e-5, 30.0, ", 0) == 0);
    CHECK(t.find("200.0], max_payload: [1.5e16, 10.0, ") != std::string::npos);
    CHECK(t.substr(t.size() - 7) == "100.0])");
    JointMovementLimit j{c, c, c};
    // The top-level text form is Name(field: value, ...) at every level that is printed on its
    // own.
    CHECK_EQ(j.text(), "JointMovementLimit(velocity: " + t + ", acceleration: " + t + ", jerk: " + t + ")");
    JointMovementLimits l;
    l.vmax = 7;
    l.joints[1] = j;
    l.joints[4] = j;
    // Nested inside JointMovementLimits, the members use the Name { field: value } form instead,
    // which d starts with.
    std::string d = "AxisMotionConstraint { no_payload: [10.0, 1e-5, 30.0";
    std::string s = l.text();
    // Only set slots are listed: joints 1 and 4 give two entries joined by " }, ". The text ends
    // by closing the last table (100.0), its constraint, its joint and the list.
    CHECK(s.rfind("JointMovementLimits(vmax: 7, joints: [JointMovementLimit { velocity: " + d, 0) == 0);
    CHECK(s.find(" }, JointMovementLimit { velocity: ") != std::string::npos);
    CHECK(s.substr(s.size() - 8) == "0] } }])");
    // A default value has vmax 0 and no set slots, so the joint list prints empty.
    CHECK_EQ(JointMovementLimits{}.text(), std::string("JointMovementLimits(vmax: 0, joints: [])"));
}

TEST_MAIN()

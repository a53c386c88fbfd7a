// Text forms of floating-point numbers.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "check.hpp"
#include "json/number.hpp"

using namespace tarvik::json;

namespace {
// These two constants give the non-finite cases below, which every form is expected to print as
// NaN, inf and -inf.
const float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();
}  // namespace

// The plain form never uses an exponent, even for 1e20 (21 digits), keeps the sign of -0, and
// prints 1e-5 as 0.00001.
TEST(plain_form_has_no_exponent_and_no_fraction_for_whole_numbers) {
    struct Case {
        float value;
        const char* text;
    } cases[] = {
        {1.0f, "1"},       {0.0f, "0"},   {-0.0f, "-0"},          {1.5f, "1.5"},         {100.0f, "100"},
        {0.1f, "0.1"},     {-2.25f, "-2.25"}, {1e-5f, "0.00001"}, {1e20f, "100000000000000000000"},
        {kNan, "NaN"},     {kInf, "inf"}, {-kInf, "-inf"},
    };
    for (const auto& c : cases) CHECK_EQ(plain(c.value), std::string(c.text));
}

// The debug form stays in fixed notation from 1e-4 up to 1e15 and switches to an exponent outside
// that range, as 1e-5 becomes 1e-5 and 1.5e16 becomes 1.5e16, with no plus sign.
TEST(debug_form_keeps_point_zero_and_switches_to_exponent_at_the_edges) {
    struct Case {
        float value;
        const char* text;
    } cases[] = {
        {1.0f, "1.0"},      {0.0f, "0.0"},          {-0.0f, "-0.0"},  {10.0f, "10.0"},   {0.1f, "0.1"},
        {1e-4f, "0.0001"},  {1e-5f, "1e-5"},        {1.5e16f, "1.5e16"}, {1e15f, "1000000000000000.0"},
        {-3.25e-7f, "-3.25e-7"}, {kNan, "NaN"},     {kInf, "inf"},    {-kInf, "-inf"},
    };
    for (const auto& c : cases) CHECK_EQ(debug(c.value), std::string(c.text));
}

// The limits depend on the type: a float gives 0.000001 but 1e-7, while a double gives 0.00001 but
// 1e-6. A widened 0.1f prints all 17 digits of its double value.
TEST(json_numbers_single_and_double) {
    CHECK_EQ(json_number(1.0f), std::string("1.0"));
    CHECK_EQ(json_number(0.1f), std::string("0.1"));
    CHECK_EQ(json_number(static_cast<double>(0.1f)), std::string("0.10000000149011612"));
    CHECK_EQ(json_number(1e-6f), std::string("0.000001"));
    CHECK_EQ(json_number(1e-7f), std::string("1e-7"));
    CHECK_EQ(json_number(1.25e13f), std::string("1.25e13"));
    CHECK_EQ(json_number(1e15), std::string("1000000000000000.0"));
    CHECK_EQ(json_number(1e16), std::string("1e16"));
    CHECK_EQ(json_number(0.00001), std::string("0.00001"));
    CHECK_EQ(json_number(0.000001), std::string("1e-6"));
    CHECK_EQ(json_number(-123.456), std::string("-123.456"));
    // With these arguments a positive exponent gets a plus sign (1e+16), but a negative one does
    // not (1.5e-7).
    CHECK_EQ(layout(shortest(1e16), -5, 15, true), std::string("1e+16"));
    CHECK_EQ(layout(shortest(1.5e-7), -5, 15, true), std::string("1.5e-7"));
}

// The values include the largest float, the smallest subnormal 1.4e-45, a negative subnormal, and
// 16777217.0f, which is stored as 16777216. strtof must give back the exact same float from each
// form.
TEST(every_form_reads_back_to_the_same_single_value) {
    float values[] = {0.1f, 1.0f / 3.0f, 123456.79f, 3.4028235e38f, 1.4e-45f, -2.8e-45f, 16777217.0f};
    for (float v : values) {
        CHECK_EQ(std::strtof(plain(v).c_str(), nullptr), v);
        CHECK_EQ(std::strtof(debug(v).c_str(), nullptr), v);
        CHECK_EQ(std::strtof(json_number(v).c_str(), nullptr), v);
    }
}

TEST_MAIN()

#pragma once
// Text forms of floating-point numbers. Every form starts from the shortest
// digit string that reads back as the same value (of the value's own width) and
// differs only in layout: where exponent notation starts, whether whole numbers
// keep ".0", and how the exponent is written.
#include <string>

namespace tarvik::json {

// Shortest round-trip digits of a finite value: value = d1.d2d3... x 10^exp10.
struct ShortestDecimal {
    bool negative = false;
    char digits[24] = {};  // no point, no leading zeros (a zero is the single digit "0")
    int ndigits = 0;
    int exp10 = 0;  // decimal exponent of the first digit
};

ShortestDecimal shortest(float value);
ShortestDecimal shortest(double value);

// Plain notation, never an exponent, whole numbers without a fraction:
// 1 -> "1", -0 -> "-0", 0.5 -> "0.5", 1e20 -> "100000000000000000000";
// NaN -> "NaN", infinities -> "inf" / "-inf".
std::string plain(float value);
std::string plain(double value);

// Debug form: whole numbers keep ".0"; nonzero magnitudes below 1e-4 and
// magnitudes of 1e16 or more in exponent form ("1e-5", "1.5e16"); "NaN",
// "inf", "-inf".
std::string debug(float value);
std::string debug(double value);

// JSON number forms (finite values only; callers write null otherwise).
// Fixed notation with ".0" for whole numbers while the first digit's exponent
// lies in [min_exp, max_exp], else "d[.ddd]e[-]x" (a "+" for positive exponents
// only when exp_plus is set).
std::string layout(const ShortestDecimal& d, int min_exp, int max_exp, bool exp_plus);
// Single precision: fixed from 1e-6 up to below 1e13.
std::string json_number(float value);
// Double precision: fixed from 1e-5 up to below 1e16.
std::string json_number(double value);

// The same forms appended to `out`; `exp_sign` also writes "+" before a
// positive exponent ("1e+16", "1.5e-7").
void append_layout(std::string& out, const ShortestDecimal& d, int min_exp, int max_exp, bool exp_plus);
void append_json_number(std::string& out, float value, bool exp_sign = false);
void append_json_number(std::string& out, double value, bool exp_sign = false);

}  // namespace tarvik::json

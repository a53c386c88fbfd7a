/*
 * Turns floats and doubles into text in two steps: decompose pulls the shortest round-trip digits
 * and the decimal exponent out of std::to_chars scientific output, then append_fixed or
 * append_exponent lays those digits out. The public forms differ only in which layout they choose.
 * plain always uses fixed notation without ".0". debug switches to exponent form by magnitude. The
 * JSON forms go through append_layout, which picks fixed notation when the first digit's exponent
 * lies in [min_exp, max_exp]. Only plain and debug handle NaN and infinities; the JSON forms
 * expect finite input.
 */
#include "json/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tarvik::json {

namespace {

// Scientific to_chars without a precision yields the shortest round-trip digits, so the digit
// filter only has to drop the sign and the point. For example, 1234.5 gives "1.2345e+03", which
// becomes digits "12345", ndigits 5 and exp10 3.
template <class F>
ShortestDecimal decompose(F value) {
    ShortestDecimal d;
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const char* p = buf;
    const char* end = res.ptr;
    if (p < end && *p == '-') {
        d.negative = true;
        ++p;
    }
    for (; p < end && *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9' && d.ndigits < static_cast<int>(sizeof d.digits)) d.digits[d.ndigits++] = *p;
    }
    // Trailing zeros carry no information ("1.0e+00" never appears, but be safe).
    while (d.ndigits > 1 && d.digits[d.ndigits - 1] == '0') --d.ndigits;
    if (p < end && *p == 'e') {
        ++p;
        bool neg = false;
        if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
        int e = 0;
        for (; p < end; ++p) e = e * 10 + (*p - '0');
        d.exp10 = neg ? -e : e;
    }
    return d;
}

// Fixed notation of a decomposed value; `point_zero` appends ".0" to whole numbers.
void append_fixed(std::string& out, const ShortestDecimal& d, bool point_zero) {
    if (d.negative) out.push_back('-');
    // A value below 1 gets -exp10-1 zeros after "0.". For example, digits "15" with exp10 -3 give
    // 2 zeros and "0.0015".
    if (d.exp10 < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-d.exp10 - 1), '0');
        out.append(d.digits, static_cast<size_t>(d.ndigits));
        return;
    }
    // int_digits is the number of digits before the point. Digits "15" with exp10 3 give 4, so the
    // output is "15" padded to "1500", plus ".0" when point_zero is set. Digits "12345" with exp10
    // 1 split as "12.345".
    int int_digits = d.exp10 + 1;
    if (d.ndigits <= int_digits) {
        out.append(d.digits, static_cast<size_t>(d.ndigits));
        out.append(static_cast<size_t>(int_digits - d.ndigits), '0');
        if (point_zero) out += ".0";
    } else {
        out.append(d.digits, static_cast<size_t>(int_digits));
        out.push_back('.');
        out.append(d.digits + int_digits, static_cast<size_t>(d.ndigits - int_digits));
    }
}

void append_exponent(std::string& out, const ShortestDecimal& d, bool exp_plus) {
    if (d.negative) out.push_back('-');
    out.push_back(d.digits[0]);
    if (d.ndigits > 1) {
        out.push_back('.');
        out.append(d.digits + 1, static_cast<size_t>(d.ndigits - 1));
    }
    out.push_back('e');
    if (d.exp10 < 0) {
        out.push_back('-');
    } else if (exp_plus) {
        out.push_back('+');
    }
    char buf[8];
    auto res = std::to_chars(buf, buf + sizeof buf, std::abs(d.exp10));
    out.append(buf, res.ptr);
}

std::string fixed(const ShortestDecimal& d, bool point_zero) {
    std::string out;
    append_fixed(out, d, point_zero);
    return out;
}

std::string exponent(const ShortestDecimal& d, bool exp_plus) {
    std::string out;
    append_exponent(out, d, exp_plus);
    return out;
}

template <class F>
std::string non_finite(F value) {
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-inf" : "inf";
}

template <class F>
std::string debug_impl(F value) {
    if (!std::isfinite(value)) return non_finite(value);
    ShortestDecimal d = decompose(value);
    F mag = std::fabs(value);
    // Zero is excluded from the exponent test, so it stays fixed as "0.0" or "-0.0". The bounds
    // are in the value's own type, so a float compares against a float 1e16.
    if (value != 0 && (mag < F(1e-4) || mag >= F(1e16))) return exponent(d, false);
    return fixed(d, true);
}

}  // namespace

ShortestDecimal shortest(float value) { return decompose(value); }
ShortestDecimal shortest(double value) { return decompose(value); }

std::string plain(float value) {
    if (!std::isfinite(value)) return non_finite(value);
    return fixed(decompose(value), false);
}

std::string plain(double value) {
    if (!std::isfinite(value)) return non_finite(value);
    return fixed(decompose(value), false);
}

std::string debug(float value) { return debug_impl(value); }
std::string debug(double value) { return debug_impl(value); }

std::string layout(const ShortestDecimal& d, int min_exp, int max_exp, bool exp_plus) {
    std::string out;
    append_layout(out, d, min_exp, max_exp, exp_plus);
    return out;
}

void append_layout(std::string& out, const ShortestDecimal& d, int min_exp, int max_exp, bool exp_plus) {
    if (d.exp10 >= min_exp && d.exp10 <= max_exp) {
        append_fixed(out, d, true);
    } else {
        append_exponent(out, d, exp_plus);
    }
}

void append_json_number(std::string& out, float value, bool exp_sign) {
    // For floats, exponents from -6 to 12 stay fixed. A float 1e13 has exp10 13 and prints as
    // "1e13", or "1e+13" with exp_sign set.
    append_layout(out, decompose(value), -6, 12, exp_sign);
}

void append_json_number(std::string& out, double value, bool exp_sign) {
    append_layout(out, decompose(value), -5, 15, exp_sign);
}

std::string json_number(float value) { return layout(decompose(value), -6, 12, false); }
std::string json_number(double value) { return layout(decompose(value), -5, 15, false); }

}  // namespace tarvik::json

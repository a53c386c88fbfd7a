#pragma once
// A parsed JSON document as a tree that keeps object members in received
// order (duplicates included) and keeps non-negative integers, negative
// integers and other numbers apart; plus the compact and indented writers.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/writer.hpp"

namespace tarvik::json {

struct Value {
    enum class Kind { Null, Bool, UInt, Int, Float, String, Array, Object };
    using Member = std::pair<std::string, Value>;

    Kind kind = Kind::Null;
    bool boolean = false;
    uint64_t uint = 0;  // Kind::UInt
    int64_t sint = 0;   // Kind::Int (always negative when parsed)
    double number = 0;  // Kind::Float
    bool single = false;  // Kind::Float built from a 32-bit value: written in its 32-bit form
    std::string string;
    std::vector<Value> array;
    std::vector<Member> object;

    static Value null() { return {}; }
    static Value from_bool(bool b);
    static Value from_uint(uint64_t u);
    static Value from_int(int64_t i);  // non-negative values become UInt
    static Value from_double(double d);
    static Value from_float(float f);
    static Value from_string(std::string s);
    static Value new_array();
    static Value new_object();

    // Object building: appends a member (no check for duplicates).
    Value& add(std::string key, Value v);
    // First member with this key, or nullptr.
    const Value* find(std::string_view key) const;
};

// Numbers: 32-bit values in their 32-bit shortest form, 64-bit in theirs;
// non-finite values as null. `widen_single` writes 32-bit values widened to
// 64 bits (0.1f then reads 0.10000000149011612).
struct WriteOptions {
    bool widen_single = false;
    bool exp_sign = false;  // "1e+16" instead of "1e16"
};

// Writes `v` through `w` (its style sets the layout and number forms).
void write_value(Writer& w, const Value& v);

// No blanks or line breaks.
void write_compact(std::string& out, const Value& v, WriteOptions opts = {});
// Two spaces per level, "key": value, closing bracket on its own line, no final line feed.
void write_pretty(std::string& out, const Value& v, WriteOptions opts = {});

}  // namespace tarvik::json

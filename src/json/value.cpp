/*
 * Builds the JSON tree through static makers that each set kind plus the one field that kind
 * reads. A tree is written by walking it depth first into a Writer. write_compact and write_pretty
 * differ only in the pretty flag of the Style they pass to that walk.
 */
#include "json/value.hpp"


namespace tarvik::json {

Value Value::from_bool(bool b) {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return v;
}
Value Value::from_uint(uint64_t u) {
    Value v;
    v.kind = Kind::UInt;
    v.uint = u;
    return v;
}
Value Value::from_int(int64_t i) {
    // Non-negative input goes to UInt, so from_int(5) and from_uint(5) give the same node, and
    // only negatives such as -5 are stored as Int.
    if (i >= 0) return from_uint(static_cast<uint64_t>(i));
    Value v;
    v.kind = Kind::Int;
    v.sint = i;
    return v;
}
Value Value::from_double(double d) {
    Value v;
    v.kind = Kind::Float;
    v.number = d;
    return v;
}
Value Value::from_float(float f) {
    // The float widens to double exactly, and the single flag later sends it back through
    // Writer::f32, so 0.1f prints as 0.1 unless widening is requested.
    Value v = from_double(f);
    v.single = true;
    return v;
}
Value Value::from_string(std::string s) {
    Value v;
    v.kind = Kind::String;
    v.string = std::move(s);
    return v;
}
Value Value::new_array() {
    Value v;
    v.kind = Kind::Array;
    return v;
}
Value Value::new_object() {
    Value v;
    v.kind = Kind::Object;
    return v;
}

Value& Value::add(std::string key, Value v) {
    // The returned reference stays valid only until the next add on this object, since
    // emplace_back may reallocate the member vector.
    object.emplace_back(std::move(key), std::move(v));
    return object.back().second;
}

const Value* Value::find(std::string_view key) const {
    // The scan runs in insertion order, so among duplicate keys the earliest one wins.
    for (const auto& m : object)
        if (m.first == key) return &m.second;
    return nullptr;
}

void write_value(Writer& w, const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: w.null(); break;
        case Value::Kind::Bool: w.boolean(v.boolean); break;
        case Value::Kind::UInt: w.uint(v.uint); break;
        case Value::Kind::Int: w.sint(v.sint); break;
        case Value::Kind::Float:
            if (v.single) {
                w.f32(static_cast<float>(v.number));
            } else {
                w.f64(v.number);
            }
            break;
        case Value::Kind::String: w.string(v.string); break;
        case Value::Kind::Array:
            w.begin_array();
            for (const auto& item : v.array) write_value(w, item);
            w.end_array();
            break;
        case Value::Kind::Object:
            w.begin_object();
            for (const auto& [key, item] : v.object) {
                w.key(key);
                write_value(w, item);
            }
            w.end_object();
            break;
    }
}

void write_compact(std::string& out, const Value& v, WriteOptions opts) {
    // The last Style field, refuse_non_finite, stays false here, so a NaN or infinity becomes null
    // and the writer's failure flag is never consulted.
    Writer w(out, Style{false, opts.widen_single, opts.exp_sign, false});
    write_value(w, v);
}

void write_pretty(std::string& out, const Value& v, WriteOptions opts) {
    Writer w(out, Style{true, opts.widen_single, opts.exp_sign, false});
    write_value(w, v);
}

}  // namespace tarvik::json

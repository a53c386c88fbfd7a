#include "json/value.hpp"

#include <cmath>

#include "json/number.hpp"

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
    object.emplace_back(std::move(key), std::move(v));
    return object.back().second;
}

const Value* Value::find(std::string_view key) const {
    for (const auto& m : object)
        if (m.first == key) return &m.second;
    return nullptr;
}

void write_string(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

namespace {

void write_scalar(std::string& out, const Value& v, const WriteOptions& opts) {
    switch (v.kind) {
        case Value::Kind::Null: out += "null"; break;
        case Value::Kind::Bool: out += v.boolean ? "true" : "false"; break;
        case Value::Kind::UInt: out += std::to_string(v.uint); break;
        case Value::Kind::Int: out += std::to_string(v.sint); break;
        case Value::Kind::Float:
            if (!std::isfinite(v.number)) {
                out += "null";
            } else if (v.single && !opts.widen_single) {
                out += json_number(static_cast<float>(v.number));
            } else {
                out += json_number(v.number);
            }
            break;
        case Value::Kind::String: write_string(out, v.string); break;
        default: break;
    }
}

void write_value(std::string& out, const Value& v, const WriteOptions& opts, int indent, bool pretty) {
    auto newline = [&](int level) {
        if (!pretty) return;
        out.push_back('\n');
        out.append(static_cast<size_t>(level) * 2, ' ');
    };
    if (v.kind == Value::Kind::Array) {
        out.push_back('[');
        for (size_t i = 0; i < v.array.size(); ++i) {
            if (i) out.push_back(',');
            newline(indent + 1);
            write_value(out, v.array[i], opts, indent + 1, pretty);
        }
        if (!v.array.empty()) newline(indent);
        out.push_back(']');
    } else if (v.kind == Value::Kind::Object) {
        out.push_back('{');
        for (size_t i = 0; i < v.object.size(); ++i) {
            if (i) out.push_back(',');
            newline(indent + 1);
            write_string(out, v.object[i].first);
            out += pretty ? ": " : ":";
            write_value(out, v.object[i].second, opts, indent + 1, pretty);
        }
        if (!v.object.empty()) newline(indent);
        out.push_back('}');
    } else {
        write_scalar(out, v, opts);
    }
}

}  // namespace

void write_compact(std::string& out, const Value& v, WriteOptions opts) { write_value(out, v, opts, 0, false); }
void write_pretty(std::string& out, const Value& v, WriteOptions opts) { write_value(out, v, opts, 0, true); }

}  // namespace tarvik::json

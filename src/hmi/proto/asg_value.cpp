#include "hmi/proto/asg_value.hpp"

#include <type_traits>

namespace tarvik::hmi::asg {

namespace {

template <class W, class F>
Result<AsgValue> map_result(Result<typename W::type> r, F&& f) {
    if (!r) return r.error();
    auto& d = r.get();
    return Decoded<AsgValue>{AsgValue{f(std::move(d.value))}, d.consumed};
}

template <class W>
Result<AsgValue> lift(Result<typename W::type> r) {
    return map_result<W>(std::move(r), [](auto&& v) { return std::move(v); });
}

}  // namespace

std::optional<Image> encode_value(std::uint8_t kind, const AsgValue& value) {
    if (value.index() != kind) return std::nullopt;
    Image img;
    img.size = kImageSize[kind];
    std::uint8_t* p = img.bytes.data();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                I32::encode(p, v ? 1 : 0);
            } else if constexpr (std::is_same_v<T, float>) {
                F32::encode(p, v);
            } else if constexpr (std::is_integral_v<T>) {
                I32::encode(p, static_cast<std::int32_t>(v));  // sign-extended
            } else if constexpr (std::is_same_v<T, std::string>) {
                Text<80>::encode(p, v);
            } else {
                encode_record(p, v);
            }
        },
        value);
    return img;
}

Result<AsgValue> decode_full(Kind kind, const std::uint8_t* data, std::size_t len) {
    switch (kind) {
        case Kind::Integer:
            return lift<I32Wire>(I32Wire::unpack(data, len));
        case Kind::Short:
            return map_result<I32Wire>(I32Wire::unpack(data, len),
                                       [](std::int32_t v) { return static_cast<std::int16_t>(v); });
        case Kind::Byte:
            return map_result<I32Wire>(I32Wire::unpack(data, len),
                                       [](std::int32_t v) { return static_cast<std::int8_t>(v); });
        case Kind::Real:
            return lift<F32Wire>(F32Wire::unpack(data, len));
        case Kind::Bool:
            return map_result<I32Wire>(I32Wire::unpack(data, len), [](std::int32_t v) { return v != 0; });
        case Kind::String:
            return lift<StringWire>(StringWire::unpack(data, len));
        case Kind::Position:
            return lift<PositionWire>(PositionWire::unpack(data, len));
        case Kind::Alarm:
            return lift<AlarmWire>(AlarmWire::unpack(data, len));
        case Kind::Program:
            return lift<ProgramWire>(ProgramWire::unpack(data, len));
    }
    return DecodeError{};
}

Result<AsgValue> decode_ranged(Kind kind, const std::uint8_t* data, std::size_t len, std::size_t start,
                               std::size_t view) {
    switch (kind) {
        case Kind::Integer:
            return lift<I32Wire>(I32Wire::partial_unpack(data, len, start, view));
        case Kind::Short:
            return lift<I16Wire>(I16Wire::partial_unpack(data, len, start, view));
        case Kind::Byte:
            return lift<I8Wire>(I8Wire::partial_unpack(data, len, start, view));
        case Kind::Real:
            return lift<F32Wire>(F32Wire::partial_unpack(data, len, start, view));
        case Kind::Bool:
            // A bool occupies the same 4-byte image as it is written and fully
            // read with, so a ranged view lands inside that image.
            return map_result<I32Wire>(I32Wire::partial_unpack(data, len, start, view),
                                       [](std::int32_t v) { return v != 0; });
        case Kind::String:
            return lift<StringWire>(StringWire::partial_unpack(data, len, start, view));
        case Kind::Position:
            return lift<PositionWire>(PositionWire::partial_unpack(data, len, start, view));
        case Kind::Alarm:
            return lift<AlarmWire>(AlarmWire::partial_unpack(data, len, start, view));
        case Kind::Program:
            return lift<ProgramWire>(ProgramWire::partial_unpack(data, len, start, view));
    }
    return DecodeError{};
}

// ---------------------------------------------------------------- text forms

namespace {
const char* tf(bool b) { return b ? "true" : "false"; }
std::string num(std::int64_t v) { return std::to_string(v); }
}  // namespace

std::string to_string(const CartesianData& v) {
    return "CartesianData { x: " + format_f32(v.x) + ", y: " + format_f32(v.y) + ", z: " + format_f32(v.z) +
           ", w: " + format_f32(v.w) + ", p: " + format_f32(v.p) + ", r: " + format_f32(v.r) +
           ", e1: " + format_f32(v.e1) + ", e2: " + format_f32(v.e2) + ", e3: " + format_f32(v.e3) +
           ", flip: " + enum_name(v.flip) + ", lr: " + enum_name(v.lr) + ", ud: " + enum_name(v.ud) +
           ", fb: " + enum_name(v.fb) + ", turn4: " + num(v.turn4) + ", turn5: " + num(v.turn5) +
           ", turn6: " + num(v.turn6) + ", is_valid: " + tf(v.is_valid) + " }";
}

std::string to_string(const JointData& v) {
    return "JointData { j1: " + format_f32(v.j1) + ", j2: " + format_f32(v.j2) + ", j3: " + format_f32(v.j3) +
           ", j4: " + format_f32(v.j4) + ", j5: " + format_f32(v.j5) + ", j6: " + format_f32(v.j6) +
           ", j7: " + format_f32(v.j7) + ", j8: " + format_f32(v.j8) + ", j9: " + format_f32(v.j9) +
           ", is_valid: " + tf(v.is_valid) + " }";
}

std::string to_string(const FrameData& v) {
    return "FrameData { uf: " + num(v.uf) + ", ut: " + num(v.ut) + ", reserved: [" + num(v.reserved[0]) + ", " +
           num(v.reserved[1]) + ", " + num(v.reserved[2]) + "] }";
}

std::string to_string(const PositionData& v) {
    return "PositionData { cartesian: " + to_string(v.cartesian) + ", joint: " + to_string(v.joint) +
           ", frame: " + to_string(v.frame) + " }";
}

std::string to_string(const TimeData& v) {
    return "TimeData { year: " + num(v.year) + ", month: " + num(v.month) + ", day: " + num(v.day) +
           ", hour: " + num(v.hour) + ", minute: " + num(v.minute) + ", second: " + num(v.second) + " }";
}

std::string to_string(const AlarmData& v) {
    return "AlarmData { id: " + num(v.id) + ", number: " + num(v.number) + ", cause_id: " + num(v.cause_id) +
           ", cause_cnt: " + num(v.cause_cnt) + ", severity: " + enum_name(v.severity) +
           ", time: " + to_string(v.time) + ", msg: " + v.msg + ", cause_msg: " + v.cause_msg +
           ", severity_msg: " + v.severity_msg + " }";
}

std::string to_string(const ProgramStatus& v) {
    return "ProgramStatus { name: " + v.name + ", line_number: " + num(v.line_number) +
           ", state: " + enum_name(v.state) + ", parent_name: " + v.parent_name + " }";
}

}  // namespace tarvik::hmi::asg

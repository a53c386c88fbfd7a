#pragma once
// Big-endian wire values: the width of a wire type and its encoding, for the
// UDP packet layouts (Stream Motion, HSPO). Integers, floats (by their bit
// pattern), bools as one byte, and fixed arrays of these.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tarvik::be {

// Wire width of a wire type.
template <class W>
constexpr size_t width() {
    if constexpr (std::is_same_v<W, bool>) {
        return 1;
    } else if constexpr (std::is_arithmetic_v<W>) {
        return sizeof(W);
    } else {
        return std::tuple_size_v<W> * width<typename W::value_type>();
    }
}

template <class W>
inline void put(uint8_t* p, const W& v) {
    if constexpr (std::is_same_v<W, bool>) {
        *p = v ? 1 : 0;
    } else if constexpr (std::is_same_v<W, float>) {
        put(p, std::bit_cast<uint32_t>(v));
    } else if constexpr (std::is_same_v<W, double>) {
        put(p, std::bit_cast<uint64_t>(v));
    } else if constexpr (std::is_integral_v<W>) {
        for (size_t i = 0; i < sizeof(W); ++i) p[i] = static_cast<uint8_t>(v >> (8 * (sizeof(W) - 1 - i)));
    } else {
        for (size_t i = 0; i < v.size(); ++i) put(p + i * width<typename W::value_type>(), v[i]);
    }
}

template <class W>
inline W get(const uint8_t* p) {
    if constexpr (std::is_same_v<W, bool>) {
        return *p != 0;
    } else if constexpr (std::is_same_v<W, float>) {
        return std::bit_cast<float>(get<uint32_t>(p));
    } else if constexpr (std::is_same_v<W, double>) {
        return std::bit_cast<double>(get<uint64_t>(p));
    } else if constexpr (std::is_integral_v<W>) {
        W v = 0;
        for (size_t i = 0; i < sizeof(W); ++i) v = static_cast<W>((v << 8) | p[i]);
        return v;
    } else {
        W out{};
        for (size_t i = 0; i < out.size(); ++i) out[i] = get<typename W::value_type>(p + i * width<typename W::value_type>());
        return out;
    }
}

}  // namespace tarvik::be

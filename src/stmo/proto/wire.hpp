#pragma once
// Big-endian field tables: a packet layout is a tuple of fields (offset,
// member, wire width from the wire type); encoder, decoder, size and the
// contiguity check are derived from it.
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "core/big_endian.hpp"

namespace tarvik::stmo::proto::wire {

using be::get;
using be::put;
using be::width;

// A record member stored as wire type W (a double array sent as floats, say).
template <class R, class M, class W>
struct Field {
    size_t offset;
    M R::*member;
    static constexpr size_t size = width<W>();
    void encode(uint8_t* buf, const R& r) const {
        const M& m = r.*member;
        if constexpr (std::is_same_v<M, W>) {
            put<W>(buf + offset, m);
        } else {
            W w{};
            for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<typename W::value_type>(m[i]);
            put<W>(buf + offset, w);
        }
    }
    void decode(const uint8_t* buf, R& r) const {
        W w = get<W>(buf + offset);
        if constexpr (std::is_same_v<M, W>) {
            r.*member = w;
        } else {
            for (size_t i = 0; i < w.size(); ++i) (r.*member)[i] = static_cast<typename M::value_type>(w[i]);
        }
    }
};

// A fixed value written by the encoder and skipped by the decoder.
template <class R, class W>
struct Const {
    size_t offset;
    W value;
    static constexpr size_t size = width<W>();
    void encode(uint8_t* buf, const R&) const { put<W>(buf + offset, value); }
    void decode(const uint8_t*, R&) const {}
};

template <class R, class M>
constexpr Field<R, M, M> at(size_t offset, M R::*member) {
    return {offset, member};
}
template <class W, class R, class M>
constexpr Field<R, M, W> at_as(size_t offset, M R::*member) {
    return {offset, member};
}
template <class R, class W>
constexpr Const<R, W> fixed(size_t offset, W value) {
    return {offset, value};
}

// End offset of a layout; 0 when its fields are not contiguous from `start`.
template <class Layout>
constexpr size_t end_of(const Layout& layout, size_t start) {
    size_t end = start;
    bool ok = true;
    std::apply([&](const auto&... f) { ((ok = ok && f.offset == end, end = f.offset + f.size), ...); }, layout);
    return ok ? end : 0;
}

template <class Layout, class R>
void encode(const Layout& layout, uint8_t* buf, const R& r) {
    std::apply([&](const auto&... f) { (f.encode(buf, r), ...); }, layout);
}

template <class Layout, class R>
void decode(const Layout& layout, const uint8_t* buf, R& r) {
    std::apply([&](const auto&... f) { (f.decode(buf, r), ...); }, layout);
}

}  // namespace tarvik::stmo::proto::wire

/*
 * Plans registrations of ASG variables against a driver's map and decodes register replies into
 * values. plan_registration reuses a matching entry, builds a new one placed after every existing
 * run, or refuses with a message. decode_single and decode_array send each element through
 * decode_element, which chooses the full decode, the view decode, or a String decode cut to the
 * element's bytes. image_words turns an encoded value image into signed 16-bit words for a
 * register write.
 */
#include "hmi/asg.hpp"

#include <algorithm>

namespace tarvik::hmi {

using asg::AsgValue;
using asg::DecodeError;
using asg::Decoded;
using asg::Kind;
using asg::DecodeResult;

AsgPlan plan_registration(const AsgMap& map, std::string name, const AsgForm& form,
                          const std::optional<asg::Range>& range, std::size_t count) {
    AsgPlan plan;
    // A count of 0 or above kMaxAsgCount (100) is refused before the map is consulted.
    if (count == 0 || count > kMaxAsgCount) {
        plan.refusal = AsgPlan::Refusal::BadCount;
        plan.message = kUnsupportedArraySize;
        return plan;
    }
    // Without a range, the form's default words apply and the range start is 0.
    const std::uint16_t words = range ? range->second : form.default_words;
    const std::uint16_t range_start = range ? range->first : 0;

    if (auto it = map.find(name); it != map.end()) {
        const AsgEntry& e = *it->second;
        // Reuse needs the same kind, element words and range start, and a run big enough for
        // `count`: an entry with 4 words per element and size 40 serves count 10 but refuses count
        // 11.
        const bool same = e.kind == static_cast<std::uint8_t>(form.kind) && e.element_words == words &&
                          e.range_start == range_start &&
                          static_cast<std::size_t>(e.element_words) * count <= e.size;
        if (!same) {
            plan.refusal = AsgPlan::Refusal::Mismatch;
            plan.message = "ASG variable '" + name +
                           "' is already registered with another type, range or a smaller count";
            return plan;
        }
        plan.existing = it->second;
        return plan;
    }

    // Register 1 or just past the highest end of any run: runs at 1 (size 8) and 9 (size 4) give
    // start 13. Gaps between runs are not reused.
    std::size_t start = 1;
    for (const auto& [key, entry] : map) start = std::max<std::size_t>(start, std::size_t{entry->start} + entry->size);
    const std::size_t size = std::size_t{words} * count;
    // The run's registers start .. start + size - 1 must all be addressable.
    if (size > 0xFFFF || start + size > 0x10000 || start > 0xFFFF) {
        plan.refusal = AsgPlan::Refusal::OutOfRange;
        plan.message = kOutOfRangeIntegral;
        return plan;
    }
    AsgEntry e;
    e.name = std::move(name);
    e.range_start = range_start;
    e.element_words = words;
    e.multiply = form.multiply;
    e.start = static_cast<std::uint16_t>(start);
    e.size = static_cast<std::uint16_t>(size);
    e.kind = static_cast<std::uint8_t>(form.kind);
    plan.fresh = std::move(e);
    return plan;
}

namespace {

// A ranged String (element words below the 40 of a whole text) that starts
// at 0 or 1 carries only the first characters: decode the bytes at hand, but
// none past its run (an inline reply pads a short read to six bytes).
DecodeResult<AsgValue> decode_element(Kind kind, std::uint16_t range_start, std::uint16_t element_words,
                                const std::uint8_t* data, std::size_t len, std::size_t view) {
    // From range start 2 on, every kind decodes as a view of `view` bytes.
    if (range_start >= 2) return asg::decode_ranged(kind, data, len, range_start, view);
    if (kind == Kind::String && element_words < asg::image_words(Kind::String)) {
        // With element_words 5, a String decodes at most 10 bytes, even when a padded reply holds
        // more.
        std::size_t n = std::min({len, 2 * std::size_t{element_words}, asg::image_size(Kind::String)});
        return asg::decode_ranged(kind, data, len, 0, n);
    }
    return asg::decode_full(kind, data, len);
}

}  // namespace

DecodeResult<AsgValue> decode_single(Kind kind, std::uint16_t range_start, std::uint16_t element_words,
                               const std::uint8_t* data, std::size_t len) {
    return decode_element(kind, range_start, element_words, data, len, element_words);
}

DecodeResult<std::vector<AsgValue>> decode_array(Kind kind, std::size_t count, std::uint16_t range_start,
                                           std::uint16_t element_words, const std::uint8_t* data, std::size_t len) {
    // Each element takes e bytes: element_words 3 gives 6 bytes, with element i at offset 6*i.
    const std::size_t e = 2 * std::size_t{element_words};
    std::vector<AsgValue> values;
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // A reply that ends before element i does fails the whole decode, and values already
        // decoded are dropped.
        if (len < (i + 1) * e) return DecodeError{};
        auto r = decode_element(kind, range_start, element_words, data + i * e, e, e);
        if (!r) return r.error();
        values.push_back(std::move(r.value()));
    }
    return Decoded<std::vector<AsgValue>>{std::move(values), count * e};
}

// Each pair of image bytes is read with rd_u16 and becomes one signed word.
std::vector<std::int16_t> image_words(const asg::Image& image) {
    std::vector<std::int16_t> words(image.size / 2);
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::int16_t>(asg::rd_u16(image.data() + 2 * i));
    return words;
}

}  // namespace tarvik::hmi

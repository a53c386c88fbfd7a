// Registration planning and the decode of register replies for ASG variables.
#include <string>
#include <vector>

#include "check.hpp"
#include "hmi/asg.hpp"

using namespace tarvik::hmi;
using asg::AsgValue;
using asg::Kind;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Tests ASG registration planning and the decoding of register replies. plan_registration only
// reads the AsgMap: it places a new entry's register run right after the runs already stored,
// hands back a matching entry for reuse, or returns a refusal with a reason and a message. The add
// helper stores each fresh plan in the map, so every later plan in a test sees the earlier runs;
// the layout checks depend on that order. decode_single and decode_array turn raw little-endian
// reply bytes into AsgValue variants, or into a failure that may carry a log text.
const AsgForm kReal{Kind::Real, 2, 0.0f, true};
const AsgForm kString{Kind::String, 40, 1.0f, true};
const AsgForm kAlarm{Kind::Alarm, 100, 1.0f, false};
const AsgForm kInteger{Kind::Integer, 2, 0.0f, true};

// The plan carries an existing entry when it reuses one, or a fresh entry that is copied into a
// shared_ptr and stored under its own name. A refused plan carries neither, so add then returns a
// null pointer.
std::shared_ptr<AsgEntry> add(AsgMap& map, const std::string& name, const AsgForm& form,
                              std::optional<asg::Range> range = std::nullopt, std::size_t count = 1) {
    auto plan = plan_registration(map, name, form, range, count);
    if (!plan.fresh) return plan.existing;
    auto e = std::make_shared<AsgEntry>(*plan.fresh);
    map[e->name] = e;
    return e;
}

}  // namespace

TEST(runs_are_laid_end_to_end) {
    AsgMap map;
    // An empty map starts the first run at register 1.
    auto r = add(map, "R[5]", kReal);
    CHECK_EQ(r->start, 1);
    CHECK_EQ(r->size, 2);
    CHECK_EQ(r->multiply, 0.0f);
    // R[5] takes registers 1..2, so the next run begins at 3.
    auto sr = add(map, "SR[3]", kString);
    CHECK_EQ(sr->start, 3);
    CHECK_EQ(sr->size, 40);
    // SR[3] covers 3..42, so ALM starts at 43. Five elements of 100 registers make 500.
    auto alm = add(map, "ALM[E1]", kAlarm, std::nullopt, 5);
    CHECK_EQ(alm->start, 43);
    CHECK_EQ(alm->size, 500);
    CHECK_EQ(alm->kind, 7);

    // The range {1, 6} sets the element to 6 words instead of the form's 40. The run follows ALM
    // at 43 + 500 = 543.
    auto ranged = add(map, "SR[4]@1.6", kString, asg::Range{1, 6});
    CHECK_EQ(ranged->element_words, 6);
    CHECK_EQ(ranged->range_start, 1);
    CHECK_EQ(ranged->start, 543);
}

TEST(same_registration_reuses_the_entry) {
    AsgMap map;
    auto first = add(map, "R[5]", kReal, std::nullopt, 3);
    // Asking again with the same count returns the stored pointer and no fresh entry.
    auto again = plan_registration(map, "R[5]", kReal, std::nullopt, 3);
    CHECK(again.existing == first);
    CHECK(!again.fresh);
    // A smaller count is also served by the stored entry.
    auto fewer = plan_registration(map, "R[5]", kReal, std::nullopt, 2);
    CHECK(fewer.existing == first);
}

TEST(a_name_registered_again_differently_is_refused) {
    AsgMap map;
    add(map, "$VAR", kInteger, std::nullopt, 2);
    add(map, "$RANGED", kInteger, asg::Range{2, 2});
    // Each case names an entry that is already stored but asks for it in an incompatible form.
    struct Case {
        const char* name;
        AsgForm form;
        std::optional<asg::Range> range;
        std::size_t count;
    } cases[] = {
        {"$VAR", kReal, std::nullopt, 1},              // another kind
        {"$VAR", kInteger, std::nullopt, 3},           // a larger count
        {"$VAR", kInteger, asg::Range{0, 1}, 1},       // another element size
        {"$RANGED", kInteger, asg::Range{3, 2}, 1},    // another range start
    };
    for (auto& c : cases) {
        auto plan = plan_registration(map, c.name, c.form, c.range, c.count);
        CHECK(plan.refusal == AsgPlan::Refusal::Mismatch);
        // A refusal carries no entry at all, so callers cannot mistake it for a reuse.
        CHECK(!plan.existing && !plan.fresh);
    }
}

TEST(counts_outside_1_to_100_are_refused) {
    AsgMap map;
    // 1 << 40 checks that a count far beyond 32 bits gets the same refusal as 0 and 101.
    for (std::size_t n : {std::size_t{0}, std::size_t{101}, std::size_t{1} << 40}) {
        auto plan = plan_registration(map, "R[1]", kReal, std::nullopt, n);
        CHECK(plan.refusal == AsgPlan::Refusal::BadCount);
        CHECK_EQ(plan.message, std::string("Unsupported array size for Asg array caster"));
    }
    // 100 is the largest count accepted.
    CHECK(plan_registration(map, "R[1]", kReal, std::nullopt, 100).fresh.has_value());
}

TEST(runs_past_register_65535_are_refused) {
    AsgMap map;
    // 100 elements of 700 registers do not fit 16 bits.
    auto big = plan_registration(map, "$BIG@0.700", kInteger, asg::Range{0, 700}, 100);
    CHECK(big.refusal == AsgPlan::Refusal::OutOfRange);
    CHECK_EQ(big.message, std::string("out of range integral type conversion attempted"));

    // A hand-made entry at 65000 with 534 registers covers 65000..65533.
    auto e = std::make_shared<AsgEntry>();
    e->name = "X";
    e->start = 65000;
    e->size = 534;  // ends at register 65533
    map["X"] = e;
    // R[1] takes 2 registers, 65534 and 65535, which is exactly the last legal pair.
    auto fits = plan_registration(map, "R[1]", kReal, std::nullopt, 1);  // 65534..65535
    CHECK(fits.fresh.has_value());
    if (fits.fresh) CHECK_EQ(fits.fresh->start, 65534);
    // Two elements of 2 registers starting at 65534 would run through 65537.
    auto over = plan_registration(map, "R[2]", kReal, std::nullopt, 2);  // would reach 65537
    CHECK(over.refusal == AsgPlan::Refusal::OutOfRange);

    // With 536 registers the stored run ends at 65535, so the next start would be 65536.
    e->size = 536;  // the last run ends exactly at 65535: nothing more fits
    CHECK(plan_registration(map, "R[3]", kReal, std::nullopt, 1).refusal == AsgPlan::Refusal::OutOfRange);
}

TEST(single_converter_decodes) {
    struct Case {
        Kind kind;
        std::uint16_t range_start, words;
        Bytes data;
        AsgValue want;
    } cases[] = {
        {Kind::Integer, 0, 2, {0x39, 0x30, 0, 0}, std::int32_t{12345}},
        {Kind::Short, 0, 2, {0xFE, 0xFF, 0xFF, 0xFF}, std::int16_t{-2}},
        {Kind::Integer, 1, 2, {0x39, 0x30, 0, 0}, std::int32_t{12345}},      // 1 is like 0
        {Kind::Integer, 2, 2, {0x01, 0x00, 0, 0}, std::int32_t{65536}},      // view of 2 bytes at 2
        {Kind::Bool, 2, 2, {0x00, 0x01}, true},                            // ranged bool in its 4-byte image
        {Kind::String, 1, 6, {'A', 'B', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::string("ABC")},
        {Kind::String, 0, 3, {'x', 'y', 'z', 'w', 'v', 'u'}, std::string("xyzwvu")},
    };
    // Each case decodes one value from a kind, a range start, a word count and a byte span. On
    // success the AsgValue must compare equal to the expected variant, which checks its type as
    // well as its value.
    for (auto& c : cases) {
        auto r = decode_single(c.kind, c.range_start, c.words, c.data.data(), c.data.size());
        CHECK(r.ok());
        if (r) CHECK(r.value() == c.want);
    }
    Bytes two = {1, 2};
    // A Short with 2 words needs 4 bytes, so 2 bytes are refused.
    CHECK(!decode_single(Kind::Short, 0, 2, two.data(), 2).ok());
    // An unranged String still needs its 80 bytes.
    Bytes twelve(12, 'a');
    CHECK(!decode_single(Kind::String, 0, 40, twelve.data(), 12).ok());
}

TEST(array_converter_decodes) {
    // Three little-endian 4-byte integers: 1, 2 and 0xFFFFFFFF, which is -1.
    Bytes twelve = {1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    auto r = decode_array(Kind::Integer, 3, 0, 2, twelve.data(), twelve.size());
    CHECK(r.ok());
    if (r) CHECK((r.value() == std::vector<AsgValue>{std::int32_t{1}, std::int32_t{2}, std::int32_t{-1}}));

    // Ten bytes cannot hold three 4-byte elements. This failure comes with an empty log.
    auto short_data = decode_array(Kind::Integer, 3, 0, 2, twelve.data(), 10);
    CHECK(!short_data.ok());
    if (!short_data) CHECK(short_data.error().log.empty());

    // One word per element gives 2-byte views, which are too short for an i32, so the log says so.
    auto narrow = decode_array(Kind::Integer, 2, 0, 1, twelve.data(), twelve.size());
    CHECK(!narrow.ok());
    if (!narrow) CHECK_EQ(narrow.error().log, "Malformed response: expected at least 4 bytes for i32, got 2 bytes");

    // A ranged Integer array passes 4-byte views, which do not fit at offset 2.
    CHECK(!decode_array(Kind::Integer, 2, 2, 2, twelve.data(), twelve.size()).ok());

    // Ranged strings from 0 or 1, element by element.
    Bytes texts = {'A', 'B', 0, 0, 'C', 'D', 'E', 'F'};
    // Range start 1 with 2 words gives 4-byte elements: "AB" is cut at its first NUL, and "CDEF"
    // fills its element with no terminator.
    auto s = decode_array(Kind::String, 2, 1, 2, texts.data(), texts.size());
    CHECK(s.ok());
    if (s) CHECK((s.value() == std::vector<AsgValue>{std::string("AB"), std::string("CDEF")}));
}

TEST(image_travels_as_little_endian_words) {
    // 70000 is 0x00011170, so the image holds the low word 0x1170 first and then 0x0001.
    auto img = AsgEntry::encode_to_bytes(0, AsgValue{std::int32_t{70000}});
    CHECK(img.has_value());
    if (img) CHECK((image_words(*img) == std::vector<std::int16_t>{0x1170, 0x0001}));
    // A string with range start 3 produces no image.
    CHECK(!AsgEntry::encode_to_bytes(3, AsgValue{std::string("s")}).has_value());
}

// Decoders meet whatever a controller or a fake sends: random lengths, bytes,
// range starts and element sizes must end in a value or a refusal, never in a
// read outside the data (run under a sanitizer to see one).
TEST(decoders_survive_random_input) {
    // The xorshift64 generator with a fixed seed gives every run the same 20000 inputs, so a
    // failure can be repeated.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int ok = 0;
    for (int i = 0; i < 20000; ++i) {
        auto kind = static_cast<Kind>(next() % asg::kKindCount);
        std::size_t len = next() % 260;
        Bytes data(len);
        for (auto& b : data) b = static_cast<std::uint8_t>(next() % 4 == 0 ? next() : 0);  // mostly valid codes
        // Most range starts are 0 or 1. One in four is anywhere up to 299, which reaches far past
        // most data.
        auto range_start = static_cast<std::uint16_t>(next() % 4 == 0 ? next() % 300 : next() % 2);
        auto words = static_cast<std::uint16_t>(next() % 120);
        std::size_t count = 1 + next() % 4;
        auto single = decode_single(kind, range_start, words, data.data(), data.size());
        auto array = decode_array(kind, count, range_start, words, data.data(), data.size());
        if (single) {
            ++ok;
            // A successful decode must hold the variant alternative whose index equals the Kind's
            // value. This ties the Kind enum order to the order of AsgValue's alternatives.
            CHECK_EQ(single.value().index(), static_cast<std::size_t>(kind));
        }
        // A successful array decode returns exactly one value per requested element.
        if (array) CHECK_EQ(array.value().size(), count);
    }
    // At least one success shows the inputs do not all end in refusals.
    CHECK(ok > 0);
}

TEST_MAIN()

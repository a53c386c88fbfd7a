/*
 * Converts messages to and from their byte frames and builds the request and handshake frames.
 * Each header and body layout is a tuple of Field entries (a member pointer plus a byte offset).
 * write_fields and read_fields expand a tuple into one little-endian put or get per field, so
 * encode_into and decode share one description of every offset. Decoding passes each enum field
 * through its *_from_raw value set, so an unlisted code becomes the catch-all instead of an
 * unnamed enumerator. make_read_request and make_write_request leave the sequence number zero, and
 * set_sequence stamps it afterwards into both header fields that carry it.
 */
#include "hmi/proto/wire.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <type_traits>

namespace tarvik::hmi::proto {

// Codes 0, 1, 2, 3 and 8 are exactly the named PacketType values. Any other raw word, for example
// 5, becomes Other rather than an unnamed enum value.
PacketType packet_type_from_raw(std::uint16_t v) {
    switch (v) {
        case 0: case 1: case 2: case 3: case 8: return static_cast<PacketType>(v);
        default: return PacketType::Other;
    }
}

// Only the four listed codes keep their value. For example, a raw 0x300 becomes Unknown
// (0xFFFFFFFF), and encoding that header again writes 0xFFFFFFFF at that slot.
OperationType operation_type_from_raw(std::uint32_t v) {
    switch (v) {
        case 0: case 1: case 0x100: case 0x200: return static_cast<OperationType>(v);
        default: return OperationType::Unknown;
    }
}

// A raw 0xFF is not in the list, but it maps to Unknown, which is 0xFF as well, so it round-trips
// unchanged.
MsgTyp msg_typ_from_raw(std::uint8_t v) {
    switch (v) {
        case 0x00: case 0x80: case 0x94: case 0xC0: case 0xD1: case 0xD4: return static_cast<MsgTyp>(v);
        default: return MsgTyp::Unknown;
    }
}

// Accepted codes include values with no named enumerator, which are kept as their number. For
// example, 0x05 stays 5, while 0x0A becomes Unknown.
ServiceRequestCode service_from_raw(std::uint8_t v) {
    if (v == 0x00 || (v >= 0x03 && v <= 0x09) || (v >= 0x20 && v <= 0x25) || v == 0x38 || v == 0x39 ||
        v == 0x43 || v == 0x4F || v == 0xFF)
        return static_cast<ServiceRequestCode>(v);
    return ServiceRequestCode::Unknown;
}

// As with services, listed codes without a name (such as 0x04 or 0x50) keep their raw value; only
// unlisted ones collapse to Unknown.
SegmentSelector segment_from_raw(std::uint8_t v) {
    switch (v) {
        case 0x00: case 0x01: case 0x04: case 0x08: case 0x0A: case 0x0C: case 0x10: case 0x12:
        case 0x14: case 0x16: case 0x18: case 0x1A: case 0x1C: case 0x1E: case 0x38: case 0x46:
        case 0x48: case 0x4A: case 0x4C: case 0x4E: case 0x50: case 0x52: case 0x54: case 0x56:
        case 0xFF:
            return static_cast<SegmentSelector>(v);
        default:
            return SegmentSelector::Unknown;
    }
}

namespace {

// ---- field tables -------------------------------------------------------
// A field is a member pointer and its offset in the frame; the width is the
// member's size. Enum members go through their value set when decoded.

template <auto Member, std::size_t Offset>
struct Field {
    // The table holds only the offset. The number of bytes read or written is sizeof of the
    // member's type, applied in put and get.
    static constexpr auto member = Member;
    static constexpr std::size_t offset = Offset;
};

// Turns the assembled integer into the member's type. The five protocol enums go through their
// value sets, and plain integers are narrowed by static_cast, keeping the low bytes.
template <class T>
T from_raw(std::uint64_t v) {
    if constexpr (std::is_same_v<T, PacketType>) return packet_type_from_raw(static_cast<std::uint16_t>(v));
    else if constexpr (std::is_same_v<T, OperationType>) return operation_type_from_raw(static_cast<std::uint32_t>(v));
    else if constexpr (std::is_same_v<T, MsgTyp>) return msg_typ_from_raw(static_cast<std::uint8_t>(v));
    else if constexpr (std::is_same_v<T, ServiceRequestCode>) return service_from_raw(static_cast<std::uint8_t>(v));
    else if constexpr (std::is_same_v<T, SegmentSelector>) return segment_from_raw(static_cast<std::uint8_t>(v));
    else return static_cast<T>(v);
}

// Goes through the underlying type because a scoped enum has no implicit conversion to an integer.
template <class T>
std::uint64_t to_raw(T v) {
    if constexpr (std::is_enum_v<T>) return static_cast<std::uint64_t>(static_cast<std::underlying_type_t<T>>(v));
    else return static_cast<std::uint64_t>(v);
}

// Marks std::array<uint8_t, N> members (reserved_26, data, zeros, raw), which are copied byte for
// byte rather than treated as one number.
template <class T>
struct is_byte_array : std::false_type {};
template <std::size_t N>
struct is_byte_array<std::array<std::uint8_t, N>> : std::true_type {};

template <class T>
void put(std::uint8_t* at, const T& v) {
    // Integers go out least significant byte first. For example, payload_length 0x0102 at offset 4
    // becomes bytes 02 01.
    if constexpr (is_byte_array<T>::value) {
        std::memcpy(at, v.data(), v.size());
    } else {
        std::uint64_t raw = to_raw(v);
        for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<std::uint8_t>(raw >> (8 * i));
    }
}

template <class T>
void get(const std::uint8_t* at, T& v) {
    if constexpr (is_byte_array<T>::value) {
        std::memcpy(v.data(), at, v.size());
    } else {
        // Mirror of put: sizeof(T) bytes starting at `at` are combined low byte first, so the
        // caller must have checked the frame holds them.
        std::uint64_t raw = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) raw |= static_cast<std::uint64_t>(at[i]) << (8 * i);
        v = from_raw<T>(raw);
    }
}

// The fold does one put per field in table order. Within each table the fields do not overlap, and
// each body table ends exactly at byte 56.
template <class Rec, class... F>
void write_fields(const Rec& r, std::uint8_t* frame, std::tuple<F...>) {
    (put(frame + F::offset, r.*(F::member)), ...);
}

template <class Rec, class... F>
void read_fields(Rec& r, const std::uint8_t* frame, std::tuple<F...>) {
    (get(frame + F::offset, r.*(F::member)), ...);
}

using HeaderFields = std::tuple<
    Field<&Header::packet_type, 0>, Field<&Header::sequence_number, 2>, Field<&Header::payload_length, 4>,
    Field<&Header::reserved_6, 6>, Field<&Header::operation_type_1, 8>, Field<&Header::reserved_12, 12>,
    Field<&Header::operation_type_2, 16>, Field<&Header::reserved_20, 20>, Field<&Header::reserved_24, 24>,
    Field<&Header::reserved_26, 26>, Field<&Header::reserved_29, 29>, Field<&Header::sequence_byte, 30>,
    Field<&Header::msg_typ, 31>, Field<&Header::reserved_32, 32>, Field<&Header::request_constant, 36>,
    Field<&Header::block_index, 40>, Field<&Header::block_count, 41>>;

using ShortFields = std::tuple<Field<&ShortBody::service, 42>, Field<&ShortBody::segment, 43>,
                               Field<&ShortBody::offset, 44>, Field<&ShortBody::count, 46>,
                               Field<&ShortBody::data, 48>, Field<&ShortBody::tail, 54>>;

using ShortReplyFields =
    std::tuple<Field<&ShortReplyBody::leading_word, 42>, Field<&ShortReplyBody::data, 44>>;
using PlcStatusFields = std::tuple<Field<&PlcStatus::byte_1, 50>, Field<&PlcStatus::byte_2, 51>,
                                   Field<&PlcStatus::word_1, 52>, Field<&PlcStatus::word_2, 54>>;

using LongFields = std::tuple<Field<&LongBody::zeros, 42>, Field<&LongBody::mark_48, 48>,
                              Field<&LongBody::mark_49, 49>, Field<&LongBody::service, 50>,
                              Field<&LongBody::segment, 51>, Field<&LongBody::offset, 52>,
                              Field<&LongBody::count, 54>>;

using RefusalFields = std::tuple<Field<&RefusalBody::raw, 42>>;

// Digits are uppercase, so 0x9A prints as "0x9A".
const char* hex_digits = "0123456789ABCDEF";

void append_hex(std::string& s, std::uint8_t v) {
    s += "0x";
    s += hex_digits[v >> 4];
    s += hex_digits[v & 0xF];
}

}  // namespace

// The span points into this message's own body storage, so it is valid only while the message
// lives and its body is not replaced. For a ShortReplyBody it covers frame bytes 44–49.
std::span<const std::uint8_t> Message::data() const {
    if (auto* b = std::get_if<ShortBody>(&body)) return {b->data.data(), b->data.size()};
    if (auto* b = std::get_if<ShortReplyBody>(&body)) return {b->data.data(), b->data.size()};
    if (auto* b = std::get_if<LongRequestBody>(&body)) return {b->payload.data(), b->payload.size()};
    if (auto* b = std::get_if<LongReplyBody>(&body)) return {b->payload.data(), b->payload.size()};
    return {};
}

// For example, a 42-byte frame of a type that needs the 56-byte base yields "unexpected end of
// input, 14 more byte(s) needed".
std::string DecodeError::text() const {
    if (kind == Kind::UnexpectedEnd) {
        return "unexpected end of input, " + std::to_string(missing) + " more byte(s) needed";
    }
    std::string s = "unexpected message type ";
    append_hex(s, found);
    s += ", expected one of 0xC0, 0xD4, 0x80, 0x94";
    return s;
}

std::size_t encoded_size(const Message& m) { return kFrameBaseSize + m.header.payload_length; }

void encode_into(const Message& m, std::vector<std::uint8_t>& out) {
    // Appends after any bytes already in out, so several frames can be packed into one buffer.
    // Bytes not covered by a field table stay zero from the resize.
    const std::size_t start = out.size();
    out.resize(start + kFrameBaseSize, 0);
    std::uint8_t* f = out.data() + start;
    write_fields(m.header, f, HeaderFields{});
    // Set only for the two long forms. The short and refusal bodies have no payload vector.
    const std::vector<std::uint8_t>* payload = nullptr;
    std::visit(
        [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, ShortBody>) {
                write_fields(b, f, ShortFields{});
            } else if constexpr (std::is_same_v<B, ShortReplyBody>) {
                write_fields(b, f, ShortReplyFields{});
                // The status block follows the six data bytes, filling offsets 50–55.
                write_fields(b.status, f, PlcStatusFields{});
            } else if constexpr (std::is_same_v<B, RefusalBody>) {
                write_fields(b, f, RefusalFields{});
            } else {
                // Both long wrappers share LongBody's layout, so one table serves LongRequestBody
                // and LongReplyBody.
                write_fields(static_cast<const LongBody&>(b), f, LongFields{});
                payload = &b.payload;
            }
        },
        m.body);
    if (payload) {
        // payload_length decides the frame size; the payload fills it.
        const std::size_t n = m.header.payload_length;
        // Example: payload_length 10 with a 4-byte payload gives 66 bytes, the last 6 zero. With a
        // 20-byte payload, only its first 10 bytes are copied.
        out.resize(start + kFrameBaseSize + n, 0);
        if (n > 0 && !payload->empty())
            std::memcpy(out.data() + start + kFrameBaseSize, payload->data(), std::min(n, payload->size()));
    } else {
        // Short and refusal forms still grow by payload_length, with those bytes left zero.
        out.resize(start + kFrameBaseSize + m.header.payload_length, 0);
    }
}

std::vector<std::uint8_t> encode(const Message& m) {
    std::vector<std::uint8_t> out;
    // Reserving the exact size up front means encode_into's resizes do not reallocate.
    out.reserve(encoded_size(m));
    encode_into(m, out);
    return out;
}

std::size_t frame_length(std::span<const std::uint8_t> buf) {
    if (buf.size() < kHeaderSize) return 0;
    // payload_length is read straight from bytes 4–5, low byte first. For example, bytes 10 00
    // announce 56 + 16 = 72 bytes, which lets a stream reader know how much to collect before
    // calling decode.
    return kFrameBaseSize + (static_cast<std::size_t>(buf[4]) | (static_cast<std::size_t>(buf[5]) << 8));
}

DecodeResult decode(std::span<const std::uint8_t> frame) {
    // Checks run in order: header present, type known, 56-byte base present, then for the long
    // forms the whole payload. Each shortfall reports how many bytes are missing.
    DecodeResult r;
    if (frame.size() < kHeaderSize) {
        r.error = {DecodeError::Kind::UnexpectedEnd, kHeaderSize - frame.size(), 0};
        return r;
    }
    const std::uint8_t* f = frame.data();
    read_fields(r.message.header, f, HeaderFields{});
    const MsgTyp typ = r.message.header.msg_typ;
    // An Initial frame needs only its 42 header bytes. Its body is not read and stays an all-zero
    // ShortBody, which is what is_init_ack compares against.
    if (typ == MsgTyp::Initial) {
        r.message.body = ShortBody{};
        r.ok = true;
        return r;
    }
    if (typ == MsgTyp::Unknown) {
        // found takes the raw byte at offset 31, because the decoded msg_typ has already collapsed
        // it to Unknown.
        r.error = {DecodeError::Kind::UnexpectedType, 0, f[31]};
        return r;
    }
    if (frame.size() < kFrameBaseSize) {
        r.error = {DecodeError::Kind::UnexpectedEnd, kFrameBaseSize - frame.size(), 0};
        return r;
    }
    switch (typ) {
        case MsgTyp::ShortRequest: {
            ShortBody b;
            read_fields(b, f, ShortFields{});
            r.message.body = b;
            break;
        }
        case MsgTyp::ShortReply: {
            ShortReplyBody b;
            read_fields(b, f, ShortReplyFields{});
            read_fields(b.status, f, PlcStatusFields{});
            r.message.body = b;
            break;
        }
        case MsgTyp::ErrorReply: {
            RefusalBody b;
            read_fields(b, f, RefusalFields{});
            r.message.body = b;
            break;
        }
        case MsgTyp::LongRequest:
        case MsgTyp::LongReply: {
            const std::size_t n = r.message.header.payload_length;
            // Example: payload_length 8 with a 60-byte frame needs 64 bytes, so 4 are reported
            // missing.
            if (frame.size() < kFrameBaseSize + n) {
                r.error = {DecodeError::Kind::UnexpectedEnd, kFrameBaseSize + n - frame.size(), 0};
                return r;
            }
            LongBody b;
            read_fields(b, f, LongFields{});
            b.payload.assign(f + kFrameBaseSize, f + kFrameBaseSize + n);
            if (typ == MsgTyp::LongRequest) r.message.body = LongRequestBody{std::move(b)};
            else r.message.body = LongReplyBody{std::move(b)};
            break;
        }
        default:
            r.error = {DecodeError::Kind::UnexpectedType, 0, f[31]};
            return r;
    }
    r.ok = true;
    return r;
}

void set_sequence(Message& m, std::uint8_t seq) {
    // The sequence is carried twice, as the 16-bit word at offset 2 and the byte at offset 30, and
    // both get the same value. sequence_key later reads back the low byte of the word.
    m.header.sequence_number = seq;
    m.header.sequence_byte = seq;
}

// Fills what every request shares: both operation slots carry op, and the block is 1 of 1. The
// sequence number and reserved fields stay zero until set_sequence runs.
Header request_header(OperationType op, MsgTyp typ, std::uint16_t payload_length) {
    Header h;
    h.packet_type = PacketType::Request;
    h.payload_length = payload_length;
    h.operation_type_1 = op;
    h.operation_type_2 = op;
    h.msg_typ = typ;
    h.request_constant = kRequestConstant;
    h.block_index = 1;
    h.block_count = 1;
    return h;
}

Message make_read_request(SegmentSelector segment, std::uint16_t offset, std::uint16_t count) {
    Message m;
    // A read request carries no payload, so payload_length is 0 and the short form always fits.
    m.header = request_header(OperationType::Read, MsgTyp::ShortRequest, 0);
    ShortBody b;
    b.service = ServiceRequestCode::Read;
    b.segment = segment;
    b.offset = offset;
    b.count = count;
    m.body = b;
    return m;
}

Message make_write_request(SegmentSelector segment, std::uint16_t offset, std::uint16_t count,
                           std::span<const std::uint8_t> data) {
    Message m;
    // Six bytes is ShortBody's inline data array. For example, 3 words (6 bytes) still go short,
    // while 4 words (8 bytes) go as a LongRequest with payload_length 8; count is passed through
    // as given either way.
    if (data.size() <= 6) {
        m.header = request_header(OperationType::Write, MsgTyp::ShortRequest, 0);
        ShortBody b;
        b.service = ServiceRequestCode::Write;
        b.segment = segment;
        b.offset = offset;
        b.count = count;
        if (!data.empty()) std::memcpy(b.data.data(), data.data(), data.size());
        m.body = b;
    } else {
        // payload_length is the data size, which the caller keeps within 16 bits.
        m.header = request_header(OperationType::Write, MsgTyp::LongRequest, static_cast<std::uint16_t>(data.size()));
        LongRequestBody b;
        b.service = ServiceRequestCode::Write;
        b.segment = segment;
        b.offset = offset;
        b.count = count;
        b.payload.assign(data.begin(), data.end());
        m.body = std::move(b);
    }
    return m;
}

std::size_t joined_text_length(std::span<const std::string> parts) {
    // One CR is counted between each pair of parts. For example, {"AB", "C"} gives 2 + 1 + 1 = 4,
    // and an empty span gives 0.
    std::size_t n = 0;
    for (const auto& p : parts) n += p.size();
    if (parts.size() > 1) n += parts.size() - 1;
    return n;
}

Message new_write_req(std::uint8_t seq, std::uint16_t offset, std::span<const std::string> parts) {
    std::vector<std::uint8_t> joined;
    joined.reserve(joined_text_length(parts));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The CR (0x0D) goes between parts, never after the last one.
        if (i) joined.push_back(0x0D);
        joined.insert(joined.end(), parts[i].begin(), parts[i].end());
    }
    // The count field is the joined byte length, so for the command segment count is in bytes. A
    // joined text longer than six bytes becomes a long request.
    Message m = make_write_request(SegmentSelector::CommandText, offset, static_cast<std::uint16_t>(joined.size()),
                                   joined);
    set_sequence(m, seq);
    return m;
}

const Message& init_frame() {
    // All-default header and body, so the frame encodes as 56 zero bytes. The function-local
    // static is built once, on first use.
    static const Message m = [] {
        Message x;
        x.body = ShortBody{};
        return x;
    }();
    return m;
}

const Message& setup_frame() {
    static const Message m = [] {
        Message x;
        // Unlike request_header, this frame uses packet type Other with a fixed sequence 1 and
        // payload_length 0, and both service and segment are Setup.
        x.header.packet_type = PacketType::Other;
        x.header.sequence_number = 1;
        x.header.operation_type_1 = OperationType::Write;
        x.header.operation_type_2 = OperationType::Write;
        x.header.sequence_byte = 1;
        x.header.msg_typ = MsgTyp::ShortRequest;
        x.header.request_constant = kRequestConstant;
        x.header.block_index = 1;
        x.header.block_count = 1;
        ShortBody b;
        b.service = ServiceRequestCode::Setup;
        b.segment = SegmentSelector::Setup;
        x.body = b;
        return x;
    }();
    return m;
}

bool is_init_ack(const Message& m) {
    // The header must equal the all-default header except for packet_type Ack and operation_type_1
    // InitAck, which forces msg_typ Initial; the body must be an all-zero ShortBody.
    Header expected;
    expected.packet_type = PacketType::Ack;
    expected.operation_type_1 = OperationType::InitAck;
    if (!(m.header == expected)) return false;
    const auto* b = std::get_if<ShortBody>(&m.body);
    return b && *b == ShortBody{};
}

}  // namespace tarvik::hmi::proto

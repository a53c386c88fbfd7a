#pragma once
// SNPX frame layout: a 42-byte header, a 14-byte body and, for the long forms,
// a payload. Pure codec: no sockets, no Python. Every field of the header and
// of the bodies is described once in a field table (offset, width) from which
// the encoder and the decoder are derived.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvik::hmi::proto {

inline constexpr std::size_t kHeaderSize = 42;
inline constexpr std::size_t kFrameBaseSize = 56;  // header + body, payload follows
inline constexpr std::uint32_t kRequestConstant = 3600;

enum class PacketType : std::uint16_t { Init = 0, Ack = 1, Request = 2, Reply = 3, Other = 8 };

enum class OperationType : std::uint32_t {
    Init = 0,
    InitAck = 1,
    Write = 0x100,
    Read = 0x200,
    Unknown = 0xFFFFFFFF,
};

enum class MsgTyp : std::uint8_t {
    Initial = 0x00,
    LongRequest = 0x80,
    LongReply = 0x94,
    ShortRequest = 0xC0,
    ErrorReply = 0xD1,
    ShortReply = 0xD4,
    Unknown = 0xFF,
};

enum class ServiceRequestCode : std::uint8_t {
    Initial = 0x00,
    Read = 0x04,
    Write = 0x07,
    Setup = 0x4F,
    Unknown = 0xFF,
};

enum class SegmentSelector : std::uint8_t {
    Initial = 0x00,
    Setup = 0x01,
    RegisterWords = 0x08,
    OutputWords = 0x0A,
    InputWords = 0x0C,
    CommandText = 0x38,
    OutputBits = 0x46,
    InputBits = 0x48,
    Unknown = 0xFF,
};

// Value sets: decoding never rejects a header or body code; an unlisted value
// becomes the set's catch-all.
PacketType packet_type_from_raw(std::uint16_t v);
OperationType operation_type_from_raw(std::uint32_t v);
MsgTyp msg_typ_from_raw(std::uint8_t v);
ServiceRequestCode service_from_raw(std::uint8_t v);
SegmentSelector segment_from_raw(std::uint8_t v);

struct Header {
    PacketType packet_type = PacketType::Init;
    std::uint16_t sequence_number = 0;
    std::uint16_t payload_length = 0;
    std::uint16_t reserved_6 = 0;
    OperationType operation_type_1 = OperationType::Init;
    std::uint32_t reserved_12 = 0;
    OperationType operation_type_2 = OperationType::Init;
    std::uint32_t reserved_20 = 0;
    std::uint16_t reserved_24 = 0;
    std::array<std::uint8_t, 3> reserved_26{};
    std::uint8_t reserved_29 = 0;
    std::uint8_t sequence_byte = 0;
    MsgTyp msg_typ = MsgTyp::Initial;
    std::uint32_t reserved_32 = 0;
    std::uint32_t request_constant = 0;
    std::uint8_t block_index = 0;
    std::uint8_t block_count = 0;

    bool operator==(const Header&) const = default;
};

// Body of the Initial and ShortRequest forms.
struct ShortBody {
    ServiceRequestCode service = ServiceRequestCode::Initial;
    SegmentSelector segment = SegmentSelector::Initial;
    std::uint16_t offset = 0;
    std::uint16_t count = 0;
    std::array<std::uint8_t, 6> data{};
    std::uint16_t tail = 0;

    bool operator==(const ShortBody&) const = default;
};

// Six carried status bytes of a short reply; never interpreted.
struct PlcStatus {
    std::uint8_t byte_1 = 0;
    std::uint8_t byte_2 = 0;
    std::uint16_t word_1 = 0;
    std::uint16_t word_2 = 0;

    bool operator==(const PlcStatus&) const = default;
};

struct ShortReplyBody {
    std::uint16_t leading_word = 0;
    std::array<std::uint8_t, 6> data{};
    PlcStatus status;

    bool operator==(const ShortReplyBody&) const = default;
};

// Body of the LongRequest and LongReply forms (same layout), owning its payload.
struct LongBody {
    std::array<std::uint8_t, 6> zeros{};
    std::uint8_t mark_48 = 1;
    std::uint8_t mark_49 = 1;
    ServiceRequestCode service = ServiceRequestCode::Initial;
    SegmentSelector segment = SegmentSelector::Initial;
    std::uint16_t offset = 0;
    std::uint16_t count = 0;
    std::vector<std::uint8_t> payload;

    bool operator==(const LongBody&) const = default;
};

// A refusal (msg_typ 0xD1): the controller declines the request filed under
// the frame's sequence number. Its body bytes are carried, not interpreted.
struct RefusalBody {
    std::array<std::uint8_t, 14> raw{};

    bool operator==(const RefusalBody&) const = default;
};

// Distinct wrapper types so that the two long forms stay apart in the variant.
struct LongRequestBody : LongBody {};
struct LongReplyBody : LongBody {};

struct Message {
    Header header;
    std::variant<ShortBody, ShortReplyBody, LongRequestBody, LongReplyBody, RefusalBody> body;

    bool is_reply_form() const {
        return std::holds_alternative<ShortReplyBody>(body) || std::holds_alternative<LongReplyBody>(body);
    }
    bool is_refusal() const { return std::holds_alternative<RefusalBody>(body); }
    std::uint8_t sequence_key() const { return static_cast<std::uint8_t>(header.sequence_number & 0xFF); }
    // The data a reply carries: the payload of a long form, the six inline
    // bytes of a short form, nothing for a refusal.
    std::span<const std::uint8_t> data() const;

    bool operator==(const Message&) const = default;
};

struct DecodeError {
    enum class Kind : std::uint8_t { UnexpectedEnd, UnexpectedType };
    Kind kind = Kind::UnexpectedEnd;
    std::size_t missing = 0;   // UnexpectedEnd: bytes missing
    std::uint8_t found = 0;    // UnexpectedType: the message type code found
    std::string text() const;
};

// Outcome of decode(): exactly one of the two is meaningful.
struct DecodeResult {
    bool ok = false;
    Message message;
    DecodeError error;
};

// Encoded size of a message: 56 + payload length as stored in the header.
std::size_t encoded_size(const Message& m);
// Appends the frame to out. Writes payload_length as stored.
void encode_into(const Message& m, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> encode(const Message& m);

// Frame length announced by the header at the front of buf (56 + payload
// length), or 0 when fewer than 42 bytes are there.
std::size_t frame_length(std::span<const std::uint8_t> buf);

// Decodes one complete frame. Types Initial, ShortRequest, ShortReply,
// LongRequest, LongReply and ErrorReply (a refusal) decode; any other type is
// an UnexpectedType error.
DecodeResult decode(std::span<const std::uint8_t> frame);

// Request builders. The sequence number is stamped later with
// set_sequence(), once the caller's argument checks have passed.
void set_sequence(Message& m, std::uint8_t seq);

Header request_header(OperationType op, MsgTyp typ, std::uint16_t payload_length);
// A short read request (service Read) for count elements at offset.
Message make_read_request(SegmentSelector segment, std::uint16_t offset, std::uint16_t count);
// A write request (service Write): inline data up to 6 bytes, payload above.
// data.size() must not exceed 65535.
Message make_write_request(SegmentSelector segment, std::uint16_t offset, std::uint16_t count,
                           std::span<const std::uint8_t> data);
// Text write to the command segment: parts joined by CR. The joined text
// must fit 65535 bytes (callers check with joined_text_length()).
std::size_t joined_text_length(std::span<const std::string> parts);
Message new_write_req(std::uint8_t seq, std::uint16_t offset, std::span<const std::string> parts);

// The two constant frames that open every connection.
const Message& init_frame();
const Message& setup_frame();
// The acknowledgement expected for the init frame.
bool is_init_ack(const Message& m);

}  // namespace tarvik::hmi::proto

/*
 * Declares the session family: two requests, each naming its reply type through Response, and four
 * controller replies, two of which answer no request. Each struct carries its FRC name in frc. The
 * PacketUnion specializations give both variants the tag "Communication" and a names table whose
 * positions line up with the variant's alternatives. The Fields specializations list each struct's
 * JSON keys, all marked read_only, and the body-less packets get empty lists. The read and write
 * functions are declared here and defined in communication.cpp, so their templates are
 * instantiated in that one file.
 */
#pragma once
// The packets that open and close a session and the controller's notices.
#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <variant>

#include "rmi/proto/packet.hpp"

namespace tarvik::rmi::proto {

// Every field starts at zero and is overwritten only by keys the reader finds, so a key the reply
// leaves out reads back as 0.
struct FrcConnectResponse {
    static constexpr std::string_view frc = "FRC_Connect";
    uint32_t error_id = 0;
    uint16_t port_number = 0;
    uint16_t major_version = 0;
    uint16_t minor_version = 0;
};

// Shares its FRC name with its reply type, so the name of an awaited reply can be taken from the
// request.
struct FrcConnect {
    static constexpr std::string_view frc = "FRC_Connect";
    using Response = FrcConnectResponse;
};

struct FrcDisconnectResponse {
    static constexpr std::string_view frc = "FRC_Disconnect";
    uint32_t error_id = 0;
};

struct FrcDisconnect {
    static constexpr std::string_view frc = "FRC_Disconnect";
    using Response = FrcDisconnectResponse;
};

// The controller ends the session; answers no request.
struct FrcTerminateResponse {
    static constexpr std::string_view frc = "FRC_Terminate";
};

// The controller reports a fault; answers no request.
struct FrcSystemFaultResponse {
    static constexpr std::string_view frc = "FRC_SystemFault";
    uint32_t sequence_id = 0;
};

using Communication = std::variant<FrcConnect, FrcDisconnect>;
using CommunicationResponse =
    std::variant<FrcConnectResponse, FrcDisconnectResponse, FrcTerminateResponse, FrcSystemFaultResponse>;

template <>
struct PacketUnion<Communication> {
    static constexpr std::string_view tag = "Communication";
    static constexpr std::array<std::string_view, 2> names = {"FRC_Connect", "FRC_Disconnect"};
};

// Uses the same tag as the request family, so the variant type chosen, not the tag, decides
// whether the requests' or the replies' table is used.
template <>
struct PacketUnion<CommunicationResponse> {
    static constexpr std::string_view tag = "Communication";
    static constexpr std::array<std::string_view, 4> names = {"FRC_Connect", "FRC_Disconnect", "FRC_Terminate",
                                                              "FRC_SystemFault"};
};

// Evaluated during compilation, so a table that fails the check stops the build instead of
// misnaming packets at run time.
static_assert(in_family_order<Communication>() && in_family_order<CommunicationResponse>());

}  // namespace tarvik::rmi::proto

namespace tarvik::core {

template <>
struct Fields<rmi::proto::FrcConnect> {
    static constexpr std::string_view name = "FrcConnect";
    // An empty tuple: the connect request has no fields of its own.
    static constexpr auto list = std::tuple{};
};

template <>
struct Fields<rmi::proto::FrcConnectResponse> {
    using T = rmi::proto::FrcConnectResponse;
    static constexpr std::string_view name = "FrcConnectResponse";
    // The first string in each entry is the object key, bound to the member beside it, in member
    // order.
    static constexpr auto list = std::tuple{
        field("ErrorID", &T::error_id, "error_id").read_only(),
        field("PortNumber", &T::port_number, "port_number").read_only(),
        field("MajorVersion", &T::major_version, "major_version").read_only(),
        field("MinorVersion", &T::minor_version, "minor_version").read_only(),
    };
};

template <>
struct Fields<rmi::proto::FrcDisconnect> {
    static constexpr std::string_view name = "FrcDisconnect";
    static constexpr auto list = std::tuple{};
};

template <>
struct Fields<rmi::proto::FrcDisconnectResponse> {
    using T = rmi::proto::FrcDisconnectResponse;
    static constexpr std::string_view name = "FrcDisconnectResponse";
    static constexpr auto list = std::tuple{field("ErrorID", &T::error_id, "error_id").read_only()};
};

template <>
struct Fields<rmi::proto::FrcTerminateResponse> {
    // No fields, so a terminate notice is told apart from others only by its FRC name.
    static constexpr std::string_view name = "FrcTerminateResponse";
    static constexpr auto list = std::tuple{};
};

template <>
struct Fields<rmi::proto::FrcSystemFaultResponse> {
    using T = rmi::proto::FrcSystemFaultResponse;
    static constexpr std::string_view name = "FrcSystemFaultResponse";
    static constexpr auto list = std::tuple{field("SequenceID", &T::sequence_id, "sequence_id").read_only()};
};

}  // namespace tarvik::core

namespace tarvik::rmi::proto {

// The handshake's reply read on its own, with the reader's positioned
// messages (any other key, the tag included, is ignored). Throws json::Error.
FrcConnectResponse read_connect_reply(std::string_view line);

// The family's writers and reader, compiled once here.
void write_communication(json::Writer& w, const Communication& packet);
void write_communication_response(json::Writer& w, const CommunicationResponse& packet);
bool read_communication_response(const json::Value& doc, CommunicationResponse& out);

}  // namespace tarvik::rmi::proto

// Sends one joint-angles datagram over loopback, as a controller at `source`
// (any 127.x.y.z address) would, built by the packet encoder.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "hspo/proto/packets.hpp"

inline void send_joint_from(const char* source, uint16_t port, uint32_t index, uint32_t clock = 0) {
    using tarvik::hspo::proto::JointAnglesPacket;
    JointAnglesPacket p;
    p.index = index;
    p.clock = clock;
    p.packet_type = tarvik::core::Fields<JointAnglesPacket>::packet_type;
    uint8_t d[tarvik::hspo::proto::wire_size<JointAnglesPacket>()];
    tarvik::hspo::proto::encode_record(p, d);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
}

// UDP: the carrier of the name service's queries. A user binds a port
// record of its own with its upcalls; datagrams to a port nobody bound are
// answered with "port unreachable". There is no general UDP service.
#pragma once
#include <cstdint>

#include "core/addr.h"
#include "core/pktbuf.h"
#include "wire/udp_header.h"

namespace tessary {

constexpr uint8_t ip_proto_udp = 17;

// Counters shown by "ip status"; they only grow (and wrap at 2^32).
struct udp_counters_t {
  uint32_t rcvd;       // datagrams handed to a bound port
  uint32_t sent;
  uint32_t chksum_err;
  uint32_t len_err;    // shorter than a header, or a length field past the data
  uint32_t no_port;    // to a port nobody bound
};

struct udp_port;

// UDP's share of the IP layer's state (ip/ip_state.h).
struct udp_state {
  udp_counters_t counters{};
  udp_port* ports = nullptr;  // the bound ports
};

// A datagram for the port: from is the sender's socket, data the payload
// only (header removed), owned by the upcall.
using udp_recv_upcall = void (*)(void* arg, const socket& from, ipaddr dest, pktbuf* data, uint16_t length);
// An ICMP destination unreachable, source quench or time exceeded about a
// datagram this port sent to remote.
using udp_error_upcall = void (*)(void* arg, const socket& remote, uint8_t type, uint8_t code);

// One bound port, kept by its user on the port list.
struct udp_port {
  udp_port* next;
  uint16_t port;
  udp_recv_upcall recv;
  udp_error_upcall error;  // may be null
  void* arg;
};

// Puts the record on the list: 0, or -1 when its port is 0 or taken.
int udp_bind(udp_port* p);
// Takes the record off the list (nothing when it is not on it).
void udp_unbind(udp_port* p);
// Sends data from local to remote with the checksum; takes the chain. The
// result of ip_transmit, or -1 when no header could be added.
int udp_send(const socket& local, const socket& remote, pktbuf* data);

// The protocol handler for protocol 17 and its ICMP error handler.
void udp_accept(pktbuf* chain, uint8_t protocol, ipaddr source, ipaddr dest, uint8_t tos, uint16_t length,
                int broadcast);
void udp_icmp_error(ipaddr source, ipaddr dest, uint8_t type, uint8_t code, const pktbuf* chain);
// Enters UDP into the protocol table (start-up).
void udp_register();

}  // namespace tessary

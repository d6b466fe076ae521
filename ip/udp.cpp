// UDP input and output: the checksum, the bound ports and port unreachable.
#include "ip/udp.h"

#include "ip/icmp.h"
#include "ip/ip.h"
#include "ip/ip_state.h"
#include "ip/protocols.h"
#include "wire/udp_wire.h"

namespace tessary {

namespace {

udp_port* find_port(uint16_t port) {
  for (udp_port* p = ip_layer.udp.ports; p; p = p->next)
    if (p->port == port) return p;
  return nullptr;
}

// Copies the first n bytes of the chain without taking them; false when it
// is shorter.
bool peek(const pktbuf* chain, uint8_t* out, uint16_t n) {
  // Counts across buffers, so a header split over several is still read whole.
  uint16_t got = 0;
  for (const pktbuf* bp = chain; bp && got < n; bp = bp->next)
    for (uint16_t i = 0; i < bp->cnt && got < n; ++i) out[got++] = bp->data[i];
  return got == n;
}

}  // namespace

int udp_bind(udp_port* p) {
  // The lookup also refuses a record that is already bound; linking it again would corrupt the
  // list.
  if (!p || p->port == 0 || find_port(p->port)) return -1;
  p->next = ip_layer.udp.ports;
  ip_layer.udp.ports = p;
  return 0;
}

void udp_unbind(udp_port* p) {
  // Walks the links rather than the records, so the head is removed like any other.
  for (udp_port** link = &ip_layer.udp.ports; *link; link = &(*link)->next)
    if (*link == p) {
      *link = p->next;
      p->next = nullptr;
      return;
    }
}

int udp_send(const socket& local, const socket& remote, pktbuf* data) {
  uint16_t dlen = pktbuf_len(data);
  // The datagram, with IP's header, must fit a 16-bit total length.
  if (dlen > 0xFFFF - udp_wire::header - 60) {
    // The chain is taken on failure too; the caller must not touch it after the call.
    pktbuf_free_chain(data);
    return -1;
  }
  auto ulen = static_cast<uint16_t>(dlen + udp_wire::header);
  pktbuf* bp = udp_header_put(udp_header{local.port, remote.port, ulen, 0}, data);
  if (!bp) return -1;
  pseudo_header pseudo{local.address, remote.address, ip_proto_udp, ulen};
  // The header went on with a checksum of 0, so the sum can be taken over the whole datagram
  // before it is stored.
  uint16_t sum = ip_checksum(&pseudo, bp, ulen);
  // A sum that comes out as 0 is sent as all ones: 0 means none.
  store_be16(bp->data + udp_wire::checksum, sum == 0 ? 0xFFFF : sum);
  ++ip_layer.udp.counters.sent;
  // The zeros for TTL and id make ip_transmit fill in the default TTL and the next id.
  return ip_transmit(local.address, remote.address, ip_proto_udp, 0, 0, bp, ulen, 0, 0);
}

// Takes over the chain: each path either frees it or hands it to the port's recv. The header is
// read from a copy and stays on the chain until a port is found.
void udp_accept(pktbuf* chain, uint8_t, ipaddr source, ipaddr dest, uint8_t, uint16_t length, int broadcast) {
  uint8_t raw[udp_wire::header];
  if (length < udp_wire::header || !peek(chain, raw, sizeof raw)) {
    ++ip_layer.udp.counters.len_err;
    pktbuf_free_chain(chain);
    return;
  }
  uint16_t ulen = get_be16(raw + udp_wire::length);
  // The length field must cover the header and stay within both what IP announced and what the
  // chain holds.
  if (ulen < udp_wire::header || ulen > length || ulen > pktbuf_len(chain)) {
    ++ip_layer.udp.counters.len_err;
    pktbuf_free_chain(chain);
    return;
  }
  // Bytes past the UDP length go before the checksum, which doesn't cover them: with length 30 and
  // ulen 20, 20 bytes stay.
  pktbuf_trim(&chain, ulen);
  // A checksum field of 0 means the sender computed none, so there is nothing to verify. Otherwise
  // the sum, stored checksum included, comes out as 0 for an intact datagram.
  if (get_be16(raw + udp_wire::checksum) != 0) {
    pseudo_header pseudo{source, dest, ip_proto_udp, ulen};
    if (ip_checksum(&pseudo, chain, ulen) != 0) {
      ++ip_layer.udp.counters.chksum_err;
      pktbuf_free_chain(chain);
      return;
    }
  }
  udp_port* p = find_port(get_be16(raw + udp_wire::dest_port));
  if (!p) {
    ++ip_layer.udp.counters.no_port;
    // Nobody answers a broadcast; the error quotes the datagram's own header.
    if (!broadcast && ip_layer.delivered_header)
      icmp_error(*ip_layer.delivered_header, chain, icmp_dest_unreach, unreach_port, nullptr);
    pktbuf_free_chain(chain);
    return;
  }
  udp_header header{};
  // Removed only now, because the ICMP error above needs the UDP header still in front of the
  // data.
  udp_header_get(header, &chain);
  ++ip_layer.udp.counters.rcvd;
  p->recv(p->arg, socket{source, header.source_port}, dest, chain,
          static_cast<uint16_t>(ulen - udp_wire::header));
}

void udp_icmp_error(ipaddr, ipaddr dest, uint8_t type, uint8_t code, const pktbuf* chain) {
  // The two ports are all that is needed, so a quote cut short after them still finds its port.
  uint8_t raw[4];
  if (!peek(chain, raw, sizeof raw)) return;
  // The quoted datagram is one sent from here, so its source port is the local one and its
  // destination the remote.
  udp_port* p = find_port(get_be16(raw + udp_wire::source_port));
  if (p && p->error) p->error(p->arg, socket{dest, get_be16(raw + udp_wire::dest_port)}, type, code);
}

void udp_register() { ip_register_protocol(ip_proto_udp, udp_accept, udp_icmp_error); }

}  // namespace tessary

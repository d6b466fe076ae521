// The IP test fixture: the recording interface and the datagram builder.
#include "tests/ip/ip_fixture.h"

#include <cstdio>
#include <cstring>

#include "core/core_reset.h"
#include "core/timer.h"
#include "ip/ip_reset.h"
#include "ip/ip_state.h"
#include "ip/route.h"

namespace tessary::test {
namespace {

// Stands in for the network under the IP tests: datagrams are built byte by byte, and what the
// layer sends is copied into a list instead of leaving. SetUp resets the layer, points the
// recorder at that list and installs record as the send function behind the default route. Tests
// then hand datagrams in and collect the results with take_sent, and TearDown unhooks the recorder
// again.
std::vector<seen>* recorder = nullptr;
int* recorder_result = nullptr;

// Owns the chain it is given, so it copies the bytes first and then frees the chain, whatever
// result it returns.
int record(pktbuf* datagram, slip_port*, ipaddr hop, uint8_t, uint8_t, uint8_t, uint8_t) {
  if (recorder) recorder->push_back(seen{bytes_of(datagram), hop});
  pktbuf_free_chain(datagram);
  return recorder_result ? *recorder_result : 0;
}

std::vector<seen> sent_frames;

}  // namespace

bytes dgram::wire() const {
  std::size_t hlen = 20 + options.size();
  bytes b(hlen, 0);
  // With 12 option bytes hlen is 32, so the length field is 8 and the byte is 0x48. Options should
  // come in multiples of 4, since the division drops any remainder.
  b[0] = static_cast<uint8_t>((version << 4) | ((ihl >= 0 ? ihl : static_cast<int>(hlen / 4)) & 0x0F));
  b[1] = tos;
  store_be16(&b[2], static_cast<uint16_t>(total_length >= 0 ? total_length : hlen + data.size()));
  store_be16(&b[4], id);
  store_be16(&b[6], flags_offset);
  b[8] = ttl;
  b[9] = protocol;
  store_be32(&b[12], source);
  store_be32(&b[16], dest);
  if (!options.empty()) std::memcpy(&b[20], options.data(), options.size());
  pktbuf* h = pktbuf_from_data(b.data(), static_cast<uint16_t>(hlen));
  // Summed while bytes 10 and 11 are still zero and over the real header size, so a wrong version
  // or ihl still carries a matching checksum.
  uint16_t sum = ip_checksum(nullptr, h, static_cast<uint16_t>(hlen));
  pktbuf_free_chain(h);
  if (bad_checksum) sum = static_cast<uint16_t>(sum ^ 0x0101);
  store_be16(&b[10], sum);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

bytes icmp_message(uint8_t type, uint8_t code, uint16_t id, uint16_t seq, const bytes& data) {
  bytes m(8, 0);
  m[0] = type;
  m[1] = code;
  store_be16(&m[4], id);
  store_be16(&m[6], seq);
  m.insert(m.end(), data.begin(), data.end());
  pktbuf* c = chain_of(m);
  store_be16(&m[2], ip_checksum(nullptr, c, static_cast<uint16_t>(m.size())));
  pktbuf_free_chain(c);
  return m;
}

// Cuts 19 bytes with sizes {7} into 7, 7 and 5. Empty input still yields one segment of count 0,
// because the loop body runs once. The last size must not be 0 while bytes remain, or the loop
// stops advancing.
pktbuf* chain_of(const bytes& b, std::initializer_list<uint16_t> sizes, bool odd_start) {
  pktbuf* head = nullptr;
  std::size_t at = 0;
  auto size = sizes.begin();
  uint16_t n = sizes.size() ? *size : static_cast<uint16_t>(b.size());
  do {
    uint16_t take = static_cast<uint16_t>(std::min<std::size_t>(n, b.size() - at));
    pktbuf* bp = pktbuf_alloc(take + 1u);
    // The storage starts on an even address; one byte in makes it odd.
    bool odd_now = reinterpret_cast<std::uintptr_t>(bp->data) & 1;
    if (odd_now != odd_start) ++bp->data;
    if (take) std::memcpy(bp->data, b.data() + at, take);
    bp->cnt = take;
    pktbuf_append(&head, bp);
    at += take;
    if (sizes.size() && std::next(size) != sizes.end()) n = *++size;
  } while (at < b.size());
  return head;
}

bytes bytes_of(const pktbuf* chain) {
  bytes b;
  for (; chain; chain = chain->next) b.insert(b.end(), chain->data, chain->data + chain->cnt);
  return b;
}

void IpTest::SetUp() {
  ArenaTest::SetUp();
  // Has to come before the address and route are set, because the reset clears both.
  ip_reset();
  ip_layer.local_address = local_addr;
  sent_frames.clear();
  recorder = &sent_frames;
  recorder_result = &send_result;
  iface = slip_port{};
  iface.mtu = 1006;
  iface.send = record;
  ASSERT_EQ(route_add(0, 0, 0, &iface), 0);
}

void IpTest::TearDown() {
  ip_reset();
  core_reset();
  recorder = nullptr;
  recorder_result = nullptr;
  sent_frames.clear();
  ArenaTest::TearDown();
}

void IpTest::run_loopback() {
  // The bound ends the loop if each delivery keeps queueing another datagram.
  for (int i = 0; i < 100 && ip_layer.loop_queue; ++i) ip_loop_poll();
}

std::vector<seen> IpTest::take_sent() {
  std::vector<seen> out;
  out.swap(sent_frames);
  return out;
}

std::string IpTest::output_of(int16_t (*handler)(int, char**), std::vector<std::string> words,
                              int16_t* result) {
  return run_command(handler, std::move(words), result);
}

}  // namespace tessary::test

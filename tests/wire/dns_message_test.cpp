// Name service messages: the query as built, and a table of replies read
// as the answer to one query, good and bad.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/harness/arena_check.h"
#include "wire/dns_message.h"

namespace tessary {
namespace {

using bytes = std::vector<uint8_t>;

// The two bytes differ, so a swapped byte order shows up: put16 writes 4a then 2b, which is how
// the query test expects the message to begin.
constexpr uint16_t qid = 0x4a2b;
constexpr const char* qname = "www.example.org";

// Network order, high byte first. The casts drop the higher bits, and put32 relies on that to
// split its value into two halves.
void put16(bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
bytes wire_name(const std::string& name) {
  bytes b;
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    b.push_back(static_cast<uint8_t>(dot - start));
    b.insert(b.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  b.push_back(0);
  return b;
}

// A reply built up piece by piece: header, question, then records.
struct reply_builder {
  bytes b;
  // The counts are written as given and never corrected by rr(), so a test with several records
  // must pass their number as ancount, and a wrong count is a way to build a bad reply. The
  // default flags 0x8180 mean a response with recursion desired and available, and response code
  // 0. The question is written even when qdcount is 0.
  reply_builder(uint16_t id = qid, uint16_t flags = 0x8180, uint16_t ancount = 1, const std::string& q = qname,
                uint16_t qtype = dns_type_a, uint16_t qdcount = 1) {
    put16(b, id);
    put16(b, flags);
    put16(b, qdcount);
    put16(b, ancount);
    put16(b, 0);
    put16(b, 0);
    bytes n = wire_name(q);
    b.insert(b.end(), n.begin(), n.end());
    put16(b, qtype);
    put16(b, dns_class_in);
  }
  // The owner goes in as raw bytes, so it may be a whole name, a pointer or something broken on
  // purpose. The length field follows rdata's real size; a test that wants it wrong patches the
  // bytes afterwards. Returns the builder so that calls can be chained.
  reply_builder& rr(const bytes& owner, uint16_t type, uint32_t ttl, const bytes& rdata) {
    b.insert(b.end(), owner.begin(), owner.end());
    put16(b, type);
    put16(b, dns_class_in);
    put32(b, ttl);
    put16(b, static_cast<uint16_t>(rdata.size()));
    b.insert(b.end(), rdata.begin(), rdata.end());
    return *this;
  }
  reply_builder& a(const bytes& owner, uint32_t ttl, uint32_t addr) {
    bytes r;
    put32(r, addr);
    return rr(owner, dns_type_a, ttl, r);
  }
  reply_builder& cname(const bytes& owner, uint32_t ttl, const std::string& target) {
    return rr(owner, dns_type_cname, ttl, wire_name(target));
  }
};

// The two top bits of 0xC0 mark a pointer and the remaining 14 bits are the offset: 12, the first
// byte after the header.
const bytes to_question = {0xC0, 12};  // a pointer to the question's name

// The codec allocates nothing; the arena must show it.
class DnsMessageTest : public test::ArenaTest {};

// The name is sent in the case it was given, and its trailing dot adds no label. The message takes
// 12 + 17 + 4 = 33 bytes, so the last check offers 32 and must get 0 back.
TEST_F(DnsMessageTest, query_asks_for_the_a_record_with_recursion_desired) {
  uint8_t out[300];
  uint16_t n = dns_query_build(out, sizeof out, qid, "www.Example.org.");
  bytes want = {0x4a, 0x2b, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  bytes name = wire_name("www.Example.org");
  want.insert(want.end(), name.begin(), name.end());
  want.insert(want.end(), {0, 1, 0, 1});
  ASSERT_EQ(n, want.size());
  EXPECT_EQ(bytes(out, out + n), want);
  EXPECT_EQ(dns_query_build(out, static_cast<uint16_t>(want.size() - 1), qid, qname), 0) << "no room";
}

TEST_F(DnsMessageTest, names_that_cannot_be_asked) {
  std::string label63(63, 'a'), label64(64, 'a');
  // Three labels of 63, three dots and 61 more letters make 253 characters, or 255 bytes on the
  // wire with the first length byte and the root. One more letter leaves the last label at 62, so
  // only the total length can refuse it.
  std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(long253.size(), 253u);
  struct name_case {
    std::string name;
    bool valid;
  } cases[] = {
      {"host", true},           {"host.", true},        {label63 + ".org", true},
      {long253, true},          {long253 + "c", false}, {label64 + ".org", false},
      {"", false},              {".", false},           {"a..b", false},
      {".a", false},            {"a b", false},         {"a\x1b[2J", false},
      {"host..", false},
  };
  uint8_t out[300];
  for (const auto& c : cases) {
    EXPECT_EQ(dns_name_valid(c.name.c_str()), c.valid) << c.name;
    // The buffer holds more than the longest valid query, 12 + 255 + 4 = 271 bytes, so a return of
    // 0 here means the name was refused and not that room ran out.
    EXPECT_EQ(dns_query_build(out, sizeof out, 1, c.name.c_str()) != 0, c.valid) << c.name;
  }
}

// Every reply of the table is read as the answer to query qid for qname.
TEST_F(DnsMessageTest, replies_are_checked_against_the_query_and_read) {
  struct reply_case {
    const char* what;
    bytes msg;
    uint8_t result;
    uint32_t address;
    uint32_t ttl;
    const char* target;
  };
  auto good = reply_builder().a(to_question, 300, 0x0A000005).b;
  // The TTL expected is the smallest along the chain: 120 out of 600, 120 and 900. The last owner
  // is spelled SRV to show that the match ignores case.
  auto chain = reply_builder(qid, 0x8180, 3)
                   .cname(to_question, 600, "web.example.org")
                   .cname(wire_name("web.example.org"), 120, "srv.example.net")
                   .a(wire_name("SRV.example.net"), 900, 0x0A000006)
                   .b;
  auto chain_cut = reply_builder(qid, 0x8180, 1).cname(to_question, 60, "elsewhere.example.net").b;
  // The second alias leads back to the name asked. Each step searches the records again from the
  // first, so the parser goes round until the alias count passes dns_max_aliases.
  auto loop = reply_builder(qid, 0x8180, 2)
                  .cname(to_question, 60, "b.example.org")
                  .cname(wire_name("b.example.org"), 60, qname)
                  .b;
  auto other_owner = reply_builder().a(wire_name("evil.example.org"), 300, 0x01020304).b;
  auto big_ttl = reply_builder().a(to_question, 0x80000001u, 0x0A000005).b;
  auto long_ttl = reply_builder().a(to_question, 999999, 0x0A000005).b;
  bytes cut_rdata = good;
  // The record still claims 4 bytes of data but only 2 remain.
  cut_rdata.resize(cut_rdata.size() - 2);
  // This record lies wholly inside the message; it is refused because address data must be exactly
  // 4 bytes.
  bytes short_a = reply_builder().rr(to_question, dns_type_a, 60, {10, 0, 0}).b;
  bytes rdlength_past = reply_builder().rr(to_question, dns_type_a, 60, {10, 0, 0, 5}).b;
  rdlength_past[rdlength_past.size() - 5] = 0x40;  // rdlength 64, with 4 bytes left
  bytes self_pointer = reply_builder().b;
  // The size before the insert is the offset where the pointer will stand, so it points at its own
  // first byte. One low byte is enough because the message is still far shorter than 256 bytes.
  self_pointer.insert(self_pointer.end(), {0xC0, static_cast<uint8_t>(self_pointer.size())});
  // The rest of a sound A record: type 1, class 1, TTL 60, length 4, address 10.0.0.5. With it in
  // place, only the owner name can make the reply malformed.
  self_pointer.insert(self_pointer.end(), {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 5});
  bytes ping_pong = reply_builder().b;  // two pointers that point at each other
  auto at = static_cast<uint8_t>(ping_pong.size());
  ping_pong.insert(ping_pong.end(), {0xC0, static_cast<uint8_t>(at + 2), 0xC0, at});
  ping_pong.insert(ping_pong.end(), {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 5});
  bytes pointer_past = reply_builder().a({0xC0, 0xFF}, 60, 0x0A000005).b;
  // 0x41 has 01 as its top bits. A reader that masked them off would see a valid one-byte label
  // "x".
  bytes reserved_label = reply_builder().a({0x41, 'x', 0}, 60, 0x0A000005).b;
  bytes long_label = reply_builder().b;
  // 64 is 0x40, so this length byte carries the same top bits as a reserved label kind, and
  // read_name refuses it by that test.
  long_label.push_back(64);
  long_label.insert(long_label.end(), 64, 'a');
  long_label.insert(long_label.end(), {0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 5});
  // A name of 128 one-byte labels (257 bytes on the wire) through pointers.
  bytes long_name = reply_builder().b;
  // Each label takes 2 bytes, so 128 of them and the root make 257. Reading stops at the last
  // label, where the running length reaches 256.
  for (int i = 0; i < 128; ++i) long_name.insert(long_name.end(), {1, 'z'});
  long_name.insert(long_name.end(), {0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 5});
  // Long enough for the header checks but without a question to compare, so the result is a
  // mismatch; one byte less is malformed.
  bytes header_only = bytes(good.begin(), good.begin() + 12);
  // The pointer ends after 2 bytes while the record claims 3, and a CNAME's name must fill its
  // data exactly.
  bytes wrong_cname_length = reply_builder().rr(to_question, dns_type_cname, 60, {0xC0, 12, 0}).b;

  // The parser tests in a fixed order: header and question, truncation, response code, then
  // records. A row meant for a later test must pass the earlier ones.
  const reply_case cases[] = {
      {"an A record", good, dns_answer, 0x0A000005, 300, qname},
      {"a CNAME chain to its A record", chain, dns_answer, 0x0A000006, 120, "srv.example.net"},
      {"a chain that ends at a CNAME", chain_cut, dns_alias, 0, 60, "elsewhere.example.net"},
      {"a CNAME loop", loop, dns_alias_loop, 0, 0, nullptr},
      {"NXDOMAIN", reply_builder(qid, 0x8183, 0).b, dns_no_name, 0, 0, nullptr},
      {"no A record for the name", other_owner, dns_no_data, 0, 0, nullptr},
      {"no answer records", reply_builder(qid, 0x8180, 0).b, dns_no_data, 0, 0, nullptr},
      {"SERVFAIL", reply_builder(qid, 0x8182, 0).b, dns_server_fail, 0, 0, nullptr},
      {"REFUSED", reply_builder(qid, 0x8185, 0).b, dns_server_fail, 0, 0, nullptr},
      {"truncated", reply_builder(qid, 0x8380, 0).b, dns_truncated, 0, 0, nullptr},
      {"wrong ID", reply_builder(qid + 1).a(to_question, 300, 1).b, dns_mismatch, 0, 0, nullptr},
      {"a query, not a response", reply_builder(qid, 0x0100).a(to_question, 300, 1).b, dns_mismatch, 0, 0, nullptr},
      {"another opcode", reply_builder(qid, 0x8980).a(to_question, 300, 1).b, dns_mismatch, 0, 0, nullptr},
      {"wrong question name", reply_builder(qid, 0x8180, 1, "www.example.com").a(to_question, 300, 1).b,
       dns_mismatch, 0, 0, nullptr},
      {"wrong question type", reply_builder(qid, 0x8180, 1, qname, 28).a(to_question, 300, 1).b, dns_mismatch,
       0, 0, nullptr},
      {"no question", reply_builder(qid, 0x8180, 0, qname, 1, 0).b, dns_mismatch, 0, 0, nullptr},
      {"header only", header_only, dns_mismatch, 0, 0, nullptr},
      {"shorter than a header", bytes(good.begin(), good.begin() + 11), dns_malformed, 0, 0, nullptr},
      {"rdata past the end", cut_rdata, dns_malformed, 0, 0, nullptr},
      {"rdlength past the end", rdlength_past, dns_malformed, 0, 0, nullptr},
      {"A record of 3 bytes", short_a, dns_malformed, 0, 0, nullptr},
      {"CNAME whose name is not its rdata", wrong_cname_length, dns_malformed, 0, 0, nullptr},
      {"more answers than records", reply_builder(qid, 0x8180, 2).a(to_question, 1, 1).b, dns_malformed, 0, 0,
       nullptr},
      {"a pointer to itself", self_pointer, dns_malformed, 0, 0, nullptr},
      {"two pointers in a loop", ping_pong, dns_malformed, 0, 0, nullptr},
      {"a pointer past the end", pointer_past, dns_malformed, 0, 0, nullptr},
      {"a reserved label type", reserved_label, dns_malformed, 0, 0, nullptr},
      {"a label of 64 bytes", long_label, dns_malformed, 0, 0, nullptr},
      {"a name of 257 bytes", long_name, dns_malformed, 0, 0, nullptr},
      {"a TTL with its top bit set counts as 0", big_ttl, dns_answer, 0x0A000005, 0, qname},
      {"a TTL is kept a day at most", long_ttl, dns_answer, 0x0A000005, dns_max_ttl, qname},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dns_reply r{};
    dns_reply_parse(c.msg.data(), static_cast<uint16_t>(c.msg.size()), qid, qname, r);
    EXPECT_EQ(int{r.result}, int{c.result});
    // Other rows have a null target, which must not reach dns_name_equal.
    if (c.result == dns_answer || c.result == dns_alias) {
      EXPECT_EQ(r.address, c.address);
      EXPECT_EQ(r.ttl, c.ttl);
      EXPECT_TRUE(dns_name_equal(r.target, c.target)) << r.target;
    }
    // Every prefix of the reply is read without a step past its end (the
    // sanitizer build would catch one) and never taken as an answer it is not.
    for (std::size_t n = 0; n < c.msg.size(); ++n) {
      // Each prefix gets a vector of its own, so that a read past the cut leaves the allocation
      // instead of landing in the rest of the reply.
      std::vector<uint8_t> cut(c.msg.begin(), c.msg.begin() + static_cast<long>(n));
      dns_reply p{};
      dns_reply_parse(cut.data(), static_cast<uint16_t>(n), qid, qname, p);
      if (p.result == dns_answer) {
        EXPECT_EQ(int{c.result}, int{dns_answer}) << "cut to " << n;
        EXPECT_EQ(p.address, c.address) << "cut to " << n;
      }
    }
  }
}

TEST_F(DnsMessageTest, an_alias_chain_is_followed_eight_records_at_most) {
  for (unsigned links : {8u, 9u}) {
    SCOPED_TRACE(links);
    // The count includes the A record that ends the chain.
    reply_builder b(qid, 0x8180, static_cast<uint16_t>(links + 1));
    std::string owner = qname;
    for (unsigned i = 0; i < links; ++i) {
      // Appended piece by piece: g++ 12 at -O3 takes "n" + std::string for
      // an overlapping copy (a false -Wrestrict).
      std::string next = "n";
      next += std::to_string(i);
      next += ".example.org";
      b.cname(wire_name(owner), 60, next);
      owner = next;
    }
    b.a(wire_name(owner), 60, 0x0A000009);
    dns_reply r{};
    dns_reply_parse(b.b.data(), static_cast<uint16_t>(b.b.size()), qid, qname, r);
    // With nine links the A record is present and nothing loops, yet the ninth CNAME passes the
    // limit, so a chain that is merely too long is also reported as dns_alias_loop.
    EXPECT_EQ(int{r.result}, links <= dns_max_aliases ? int{dns_answer} : int{dns_alias_loop});
  }
}

}  // namespace
}  // namespace tessary

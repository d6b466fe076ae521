// The client's readers of reply lines: codes, the passive answers of PASV
// and EPSV, SIZE's 213 and a 150's "(N bytes)", with malformed and
// oversized forms of each.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "ftp/ftp_client_reply.h"

namespace tessary {
namespace {

TEST(FtpClientReply, the_code_is_three_digits_from_1_to_5) {
  // A code may be followed by a space, a hyphen or the end of the line, so 150-more, which opens a
  // multi-line reply, reads as 150 and a bare 550 is enough. The first digit sets the range: 099
  // and 600 both give 0, the value for no code.
  struct {
    const char* line;
    uint16_t code;
  } cases[] = {
      {"220 ready", 220}, {"150-more", 150}, {"550", 550}, {"600 no", 0}, {"099 no", 0},
      {"22", 0},          {"", 0},           {"2x0 no", 0}, {"abc", 0},   {" 220", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ftpc_reply_code(c.line), c.code) << c.line;
  // A null line is a valid argument too and reads like the empty one, as no code.
  EXPECT_EQ(ftpc_reply_code(nullptr), 0);
}

TEST(FtpClientReply, pasv_answers_give_six_numbers_and_malformed_ones_nothing) {
  struct {
    const char* line;
    bool ok;
    ipaddr address;
    uint16_t port;
  } cases[] = {
      {"227 Entering Passive Mode (10,0,0,1,16,226)", true, 0x0a000001, 4322},
      {"227 Entering Passive Mode (10,0,0,1,16,226).", true, 0x0a000001, 4322},
      {"227 =192,168,1,2,255,255", true, 0xc0a80102, 65535},  // no parentheses, as RFC 1123 allows
      {"227 (0,0,0,0,0,1)", true, 0, 1},
      {"227 (10,0,0,1,0,0)", false, 0, 0},          // port 0
      {"227 (10,0,0,1,256,1)", false, 0, 0},        // a byte past 255
      {"227 (10,0,0,1,16)", false, 0, 0},           // five numbers
      {"227 (10,0,0,1,16,)", false, 0, 0},
      {"227 (10,0,0,1,16,0226)", false, 0, 0},      // four digits
      {"227 (10,0,0,99999999999999999999,1,1)", false, 0, 0},
      {"227 Entering Passive Mode", false, 0, 0},
      {"227", false, 0, 0},
      {"229 (10,0,0,1,16,226)", false, 0, 0},       // not a PASV reply
      {"500 (10,0,0,1,16,226)", false, 0, 0},
  };
  for (const auto& c : cases) {
    // Both outputs start at 7, which no good row expects, so a reader that returns true without
    // storing is caught below. After a refusal they are not looked at.
    ipaddr a = 7;
    uint16_t p = 7;
    EXPECT_EQ(ftpc_parse_pasv(c.line, &a, &p), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(a, c.address) << c.line;
      EXPECT_EQ(p, c.port) << c.line;
    }
  }
}

TEST(FtpClientReply, epsv_answers_give_the_port_between_delimiters) {
  // The delimiter is the character after the opening parenthesis and may be anything but a digit,
  // as the row with exclamation marks shows. Three of them must stand directly before the port and
  // one after it.
  struct {
    const char* line;
    bool ok;
    uint16_t port;
  } cases[] = {
      {"229 Entering Extended Passive Mode (|||6446|)", true, 6446},
      {"229 Entering Extended Passive Mode (!!!1!)", true, 1},
      {"229 (|||65535|)", true, 65535},
      {"229 (|||65536|)", false, 0},
      {"229 (|||0|)", false, 0},
      {"229 (|||123456|)", false, 0},
      {"229 (|||6446)", false, 0},          // no closing delimiter
      {"229 (|||6446|", false, 0},          // no closing parenthesis
      {"229 (||1|6446|)", false, 0},        // an address field where none belongs
      {"229 (|2||6446|)", false, 0},
      {"229 (1111|)", false, 0},            // a digit as delimiter
      {"229 (|||)", false, 0},
      {"229 (", false, 0},
      {"229 (|", false, 0},
      {"229 Entering Extended Passive Mode", false, 0},
      {"227 (|||6446|)", false, 0},
  };
  for (const auto& c : cases) {
    uint16_t p = 7;
    EXPECT_EQ(ftpc_parse_epsv(c.line, &p), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(p, c.port) << c.line;
    }
  }
}

TEST(FtpClientReply, sizes_come_from_213_and_from_a_150_note) {
  struct {
    const char* line;
    // Each row names its reader, so one loop serves both the 213 reply and the 150 note.
    bool (*read)(const char*, uint32_t*);
    bool ok;
    uint32_t size;
  } cases[] = {
      {"213 30000", ftpc_parse_size, true, 30000},
      {"213 0", ftpc_parse_size, true, 0},
      {"213 4294967295", ftpc_parse_size, true, 4294967295u},
      {"213 4294967296", ftpc_parse_size, false, 0},
      {"213 99999999999", ftpc_parse_size, false, 0},
      {"213 12x", ftpc_parse_size, false, 0},
      {"213 ", ftpc_parse_size, false, 0},
      {"213-30000", ftpc_parse_size, false, 0},
      {"550 30000", ftpc_parse_size, false, 0},
      {"150 Opening BINARY mode data connection for a.bin (30000 bytes).", ftpc_parse_bytes_note, true, 30000},
      {"150 Opening data connection for x (y) (12 bytes)", ftpc_parse_bytes_note, true, 12},
      {"150 Opening (4294967296 bytes)", ftpc_parse_bytes_note, false, 0},
      {"150 Opening (12 byte)", ftpc_parse_bytes_note, false, 0},
      {"150 Opening (12 bytes", ftpc_parse_bytes_note, false, 0},
      {"150 Here comes the directory listing.", ftpc_parse_bytes_note, false, 0},
      {"226 (12 bytes)", ftpc_parse_bytes_note, false, 0},
  };
  for (const auto& c : cases) {
    // The largest size is 4294967295, the top of 32 bits. One more must be refused, since wrapping
    // round would turn it into a size of 0.
    uint32_t n = 7;
    EXPECT_EQ(c.read(c.line, &n), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(n, c.size) << c.line;
    }
  }
}

TEST(FtpClientReply, readers_stop_at_the_end_of_a_line_cut_anywhere) {
  // Every prefix of a good line is read without looking past its end (the
  // sanitizer build sees each as its own allocation).
  const std::string lines[] = {"227 Entering Passive Mode (10,0,0,1,16,226)",
                               "229 Entering Extended Passive Mode (|||6446|)", "213 30000",
                               "150 Opening BINARY mode data connection for a.bin (30000 bytes)."};
  for (const std::string& full : lines)
    for (std::size_t n = 0; n < full.size(); ++n) {
      std::string cut = full.substr(0, n);
      // The buffer holds exactly the n characters and their terminator, so a read one byte too far
      // leaves the allocation.
      std::unique_ptr<char[]> copy(new char[n + 1]);
      std::memcpy(copy.get(), cut.c_str(), n + 1);
      ipaddr a;
      uint16_t p;
      uint32_t s;
      if (full.compare(0, 3, "227") == 0) {  // the PASV line: whole once the last number has begun
        // The comma before 226 is at index 38, so the reader succeeds from n = 40 on, where the
        // cut line ends in ",2" and the low byte reads as 2. At n = 39 the sixth number is still
        // empty.
        EXPECT_EQ(ftpc_parse_pasv(copy.get(), &a, &p), n >= full.find(",226") + 2) << cut;
      }
      // Full length is never reached, so even the 229 line lacks its closing parenthesis here, and
      // the other lines have the wrong code.
      EXPECT_FALSE(ftpc_parse_epsv(copy.get(), &p)) << cut;
      // The note is whole once its closing parenthesis is there; the full stop after it is not
      // needed.
      EXPECT_EQ(ftpc_parse_bytes_note(copy.get(), &s), cut.find(" bytes)") != std::string::npos) << cut;
      // Only the 213 line begins with 21. Five characters, "213 3", already make a good reply with
      // the size 3.
      if (full[0] == '2' && full[1] == '1') {
        EXPECT_EQ(ftpc_parse_size(copy.get(), &s), n > 4) << cut;
      }
    }
}

}  // namespace
}  // namespace tessary

// The serial port commands: attach and its errors, the hexadecimal port
// text, baud and its table, and what terminal mode shows of line bytes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/core_state.h"
#include "ip/ip.h"
#include "ip/ip_reset.h"
#include "ip/ip_state.h"
#include "ip/route.h"
#include "link/link_reset.h"
#include "link/line_cmd.h"
#include "link/serial.h"
#include "link/slip.h"
#include "link/slip_line.h"
#include "shell/attach.h"
#include "shell/terminal.h"
#include "tests/harness/arena_check.h"
#include "tests/harness/stdout_capture.h"
#include "tests/link/unix_peer.h"

namespace tessary::test {
namespace {

// Drives the command handlers directly with word lists and compares both the text they print and
// their result. Attach leaves its interface in the global core_layer, so every test here shares
// that state and has to give it back.
class SerialTest : public ArenaTest {
 protected:
  // Runs even when an ASSERT has ended the test early. Without the two resets a port left attached
  // would make the next test's attach fail with the one-port message.
  void TearDown() override {
    link_reset();
    ip_reset();
    ArenaTest::TearDown();
  }
  // Gives back what the handler printed; its return value goes to result when the caller asks for
  // it.
  static std::string run(int16_t (*handler)(int, char**), std::vector<std::string> words, int16_t* result = nullptr) {
    return run_command(handler, std::move(words), result);
  }
  // The four-word form without a mode word. The port stays text because attach reads it as
  // hexadecimal.
  static std::string attach(const std::string& port, const std::string& mtu, int16_t* result = nullptr) {
    return run(cmd_attach, {"attach", "port", port, mtu}, result);
  }
};

// The cases share one loop without a reset between them, so each must leave no interface behind or
// the next would meet the one-port refusal instead of its own message.
TEST_F(SerialTest, attach_refuses_bad_words_and_leaves_nothing_attached) {
  struct bad {
    std::vector<std::string> words;
    std::string shown;
  };
  // 65536 is one past what 16 bits hold and would become 0 if cut down. CSLIP in capitals shows
  // that mode words are matched by case.
  const bad cases[] = {
      {{"attach", "port", "0", "1006"}, "Invalid COMM port 0!\nCould not attach port\n"},
      {{"attach", "port", "zz", "1006"}, "Invalid COMM port zz!\nCould not attach port\n"},
      {{"attach", "port", "1", "big"}, "Invalid MTU big!\nCould not attach port\n"},
      {{"attach", "port", "1", "40"}, "Invalid MTU 40!\nCould not attach port\n"},
      {{"attach", "port", "1", "65536"}, "Invalid MTU 65536!\nCould not attach port\n"},
      {{"attach", "port", "1"}, "Usage: attach port <comm> <mtu> [slip|cslip|adaptive]\n"},
      {{"attach", "serial", "1", "1006"}, "Unknown device\n"},
      {{"attach", "port", "1", "1006", "vj"}, "Invalid line mode vj: slip, cslip or adaptive\nCould not attach port\n"},
      {{"attach", "port", "1", "1006", "CSLIP"}, "Invalid line mode CSLIP: slip, cslip or adaptive\nCould not attach port\n"},
      {{"attach", "port", "1", "1006", "cslip", "x"},
       "Usage: attach port <comm> <mtu> [slip|cslip|adaptive]\nCould not attach port\n"},
  };
  for (const auto& k : cases) {
    // Starts at the success value, so the -1 below has to come from the handler.
    int16_t r = 0;
    EXPECT_EQ(run(cmd_attach, k.words, &r), k.shown);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(core_layer.iface_list, nullptr);
    // The address is 10.0.0.1. A default route would match it, so a null result shows that none
    // was added.
    EXPECT_EQ(route_find(0x0A000001), nullptr);
  }
}

TEST_F(SerialTest, attach_sets_up_the_interface_and_the_default_route_once) {
  unix_peer peer;
  int16_t r = -1;
  EXPECT_EQ(attach("1", "296", &r), "");
  EXPECT_EQ(r, 0);
  ASSERT_NE(core_layer.iface_list, nullptr);
  EXPECT_EQ(core_layer.iface_list->mtu, 296);
  ASSERT_NE(core_layer.iface_list->line, nullptr);
  // The port is kept counted from zero: COM1 is port 0.
  EXPECT_EQ(core_layer.iface_list->line->serial.port, 0);
  EXPECT_EQ(route_mtu(0x08080808), 296);
  EXPECT_EQ(attach("1", "1006", &r), "Only one slip port allowed!\nCould not attach port\n");
  EXPECT_EQ(r, -1);
  // The refused second attach must not have linked another interface behind the first.
  EXPECT_EQ(core_layer.iface_list->next, nullptr);
}

TEST_F(SerialTest, attach_mode_word_sets_the_line_mode_and_tcp_s_option_rule) {
  struct mode_case {
    std::vector<std::string> words;
    line_mode mode;
    uint8_t compressing;  // compressed headers go out from the start
    // Kept on the interface, apart from the line's compressing flag: adaptive has 1 here while it
    // still sends plain headers.
    uint8_t header_compression;
  };
  const mode_case cases[] = {
      {{"attach", "port", "1", "1006"}, line_mode::slip, 0, 0},
      {{"attach", "port", "1", "1006", "slip"}, line_mode::slip, 0, 0},
      {{"attach", "port", "1", "1006", "cslip"}, line_mode::cslip, 1, 1},
      {{"attach", "port", "1", "1006", "adaptive"}, line_mode::adaptive, 0, 1},
  };
  for (const auto& k : cases) {
    // The first case has four words, so words[4] would read past its end.
    SCOPED_TRACE(k.words.size() > 4 ? k.words[4] : "no word");
    unix_peer peer;
    int16_t r = -1;
    EXPECT_EQ(run(cmd_attach, k.words, &r), "");
    ASSERT_EQ(r, 0);
    ASSERT_NE(core_layer.iface_list, nullptr);
    EXPECT_EQ(core_layer.iface_list->line->mode, k.mode);
    EXPECT_EQ(core_layer.iface_list->line->compressing, k.compressing);
    EXPECT_EQ(core_layer.iface_list->header_compression, k.header_compression);
    // One port at a time: without the resets the next mode's attach would be refused. They run
    // while this pass's peer still exists.
    link_reset();
    ip_reset();
  }
}

TEST_F(SerialTest, line_shows_the_mode_and_the_counters_by_type) {
  EXPECT_EQ(run(cmd_line, {"line"}), "No line attached\n");
  unix_peer peer;
  int16_t r = -1;
  EXPECT_EQ(run(cmd_attach, {"attach", "port", "1", "1006", "adaptive"}, &r), "");
  ASSERT_EQ(r, 0);
  line_stats& st = core_layer.iface_list->line->stats;
  // The three slots are plain IP, compressed and uncompressed, in the order of the printed rows.
  st.in.frames = {1, 2, 3};
  st.in.bytes = {40, 50, 60};
  st.out.frames = {4, 5, 6};
  // 4000000000 fits 32 unsigned bits but would print as -294967296 if taken as signed.
  st.out.bytes = {70, 80, 4000000000u};
  st.undecodable = 7;
  st.tossed = 8;
  // The too-long frame is part of the lost ones, not added to them: 9 and 1 print as 9 lost, 1 too
  // long.
  core_layer.iface_list->line->framing.lost = 9;
  core_layer.iface_list->line->framing.oversize = 1;
  EXPECT_EQ(run(cmd_line, {"line"}),
            "COM1, mode adaptive: sending plain headers until the peer compresses\n"
            "                      frames        bytes\n"
            "In  IP                     1           40\n"
            "In  compressed             2           50\n"
            "In  uncompressed           3           60\n"
            "Out IP                     4           70\n"
            "Out compressed             5           80\n"
            "Out uncompressed           6   4000000000\n"
            "Errors: 9 frames lost in framing (1 too long), 7 undecodable\n"
            "Tossed: 8 compressed frames after a loss\n");
  core_layer.iface_list->line->compressing = 1;
  // The first 44 characters end inside the word headers, just far enough to tell this wording from
  // the plain one.
  EXPECT_EQ(run(cmd_line, {"line"}).substr(0, 44), "COM1, mode adaptive: sending compressed head");
}

TEST_F(SerialTest, attach_hands_the_line_s_datagrams_to_ip) {
  unix_peer peer;
  int16_t r = -1;
  EXPECT_EQ(attach("1", "296", &r), "");
  ASSERT_EQ(r, 0);
  ASSERT_TRUE(peer.accept());
  ip_layer.counters = {};
  // Two frames, one too short to be a datagram: IP counts both.
  ASSERT_TRUE(peer.write({0xC0, 0x45, 0x00, 0x01, 0xC0, 0x07, 0xC0}));
  // The bytes cross a real socket and may not be there at the first poll, so this tries up to 50
  // times, 10 ms apart, and stops once both frames are counted.
  for (int i = 0; i < 50 && ip_layer.counters.total < 2; ++i) {
    core_layer.iface_list->recv(core_layer.iface_list);
    if (ip_layer.counters.total < 2) usleep(10000);
  }
  EXPECT_EQ(ip_layer.counters.total, 2u);
  // The frames hold three bytes and one byte, both below the 20 bytes of the smallest IP header,
  // so both are runts as well.
  EXPECT_EQ(ip_layer.counters.runt, 2u);
  ip_layer.counters = {};
}

TEST_F(SerialTest, port_text_is_hexadecimal) {
  const struct {
    const char* text;
    int com;
    uint16_t bios_port;
  } cases[] = {{"2", 2, 1}, {"10", 16, 15}, {"0x3", 3, 2}, {"A", 10, 9}};
  // "10" tells the bases apart: read as hexadecimal it is COM16, kept as port 15. The peer stands
  // at that COM number, so its accept proves which port was opened.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    unix_peer peer(k.com);
    int16_t r = -1;
    EXPECT_EQ(attach(k.text, "1006", &r), "");
    EXPECT_EQ(r, 0);
    ASSERT_NE(core_layer.iface_list, nullptr);
    EXPECT_EQ(core_layer.iface_list->line->serial.port, k.bios_port);
    EXPECT_TRUE(peer.accept()) << "the port did not open COM" << k.com;
    link_reset();
    ip_reset();
  }
}

TEST_F(SerialTest, baud_table_and_its_messages) {
  EXPECT_EQ(run(cmd_baud, {"baud"}), "Baud not set\n");
  EXPECT_EQ(run(cmd_baud, {"baud", "9600"}), "No port attached\n");
  EXPECT_EQ(run(cmd_modem, {"modem"}), "No port attached\n");
  EXPECT_EQ(run(cmd_play, {"play", "atz.txt"}), "No port attached\n");

  unix_peer peer;
  ASSERT_EQ(attach("1", "1006"), "");
  for (const char* rate : {"300", "1200", "2400", "4800", "9600"}) {
    EXPECT_EQ(run(cmd_baud, {"baud", rate}), "");
    EXPECT_EQ(run(cmd_baud, {"baud"}), std::string("Baud is ") + rate + "\n");
  }
  EXPECT_EQ(run(cmd_baud, {"baud", "19200"}), "19200 baud not supported.\n");
  // The refused rate also clears the stored one: 9600 was set just before, yet the query no longer
  // shows it.
  EXPECT_EQ(run(cmd_baud, {"baud"}), "Baud not set\n");
  // 65836 is 300 in 16 bits; it is not taken for 300.
  EXPECT_EQ(run(cmd_baud, {"baud", "65836"}), "65836 baud not supported.\n");
  EXPECT_EQ(core_layer.iface_list->line->serial.baud, 0);
  EXPECT_EQ(run(cmd_play, {"play", "nosuchfile.txt"}), "NOSUCHFILE.TXT not found.\n");
}

TEST_F(SerialTest, terminal_device_takes_the_speed_of_its_name_and_of_baud) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slave = ptsname(master);
  // Terminal settings belong to the device, not to a descriptor, so this second opening sees
  // whatever the port sets through its own.
  int watch = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Must be set before attach, which opens the device under this name; the part after @ is the
  // starting speed.
  setenv("TESSARY_COM1", (slave + "@1200").c_str(), 1);
  EXPECT_EQ(attach("1", "1006"), "");
  auto speed = [watch] {
    termios t{};
    tcgetattr(watch, &t);
    return cfgetospeed(&t);
  };
  EXPECT_EQ(speed(), B1200);
  termios t{};
  tcgetattr(watch, &t);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  // No parity, one stop bit and no hardware flow control.
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  // With these on, the bytes 11h and 13h would be taken as flow control and 0Dh would arrive as
  // 0Ah, damaging binary frames.
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  const std::pair<const char*, speed_t> rates[] = {
      {"300", B300}, {"1200", B1200}, {"2400", B2400}, {"4800", B4800}, {"9600", B9600}};
  for (auto [rate, code] : rates) {
    run(cmd_baud, {"baud", rate});
    EXPECT_EQ(speed(), code) << rate;
  }
  run(cmd_baud, {"baud", "110"});
  // 9600 was the last rate set in the loop, so it is what the device must still have.
  EXPECT_EQ(speed(), B9600) << "a rate not in the table leaves the port alone";
  link_reset();
  ip_reset();
  // The environment outlives the test, and a later attach to COM1 would otherwise look for this
  // terminal.
  unsetenv("TESSARY_COM1");
  close(watch);
  close(master);
}

TEST_F(SerialTest, screen_shows_cr_as_a_line_break_and_drops_lf) {
  testing::internal::CaptureStdout();
  // CR alone makes the line break and LF prints nothing, so CR LF gives one break, not two, and
  // the bare LF between A and B vanishes.
  for (char c : std::string("OK\r\nA\nB\r")) screen_putc(static_cast<uint8_t>(c));
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "OK\r\nAB\r\n");
}

}  // namespace
}  // namespace tessary::test

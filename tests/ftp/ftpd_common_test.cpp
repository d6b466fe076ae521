// The FTP record, control-line assembly and the two data upcalls with
// their ASCII and image conversion.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/ftp/ftpd_fixture.h"

namespace tessary {
namespace {

using test::FtpdFixture;
using test::chain_text;

class FtpRecordTest : public FtpdFixture {
 protected:
  void TearDown() override {
    if (f_) {
      if (f_->data) {
        tcb* d = f_->data;
        f_->data = nullptr;
        tcp_delete(d);
      }
      ftp_release(f_);
    }
    FtpdFixture::TearDown();
  }
  // A record with a data connection in ESTABLISHED whose state changes
  // are counted, and a local file holding content.
  void make(uint8_t state, uint8_t type, const std::string& content = "") {
    f_ = ftp_create(ftp_line_size);
    ASSERT_NE(f_, nullptr);
    f_->state = state;
    f_->type = type;
    tcb* d = test::tcb_in_state({{test::server_addr, 20}, {test::client_addr, 1025}}, tcps_established, 4096, nullptr,
                                nullptr, count_state);
    ASSERT_NE(d, nullptr);
    d->user_data = f_;
    f_->data = d;
    root_.write("file", content);
    f_->fp = dos_fopen("file", state == receiving_state ? (type == image_type ? "wb" : "w")
                                                        : (type == image_type ? "rb" : "r"));
    ASSERT_NE(f_->fp, nullptr);
  }
  static void count_state(tcb* t, tcp_state, tcp_state new_state) {
    ++state_changes;
    last_state = new_state;
    last_reason = t->close_reason;
    if (new_state == tcps_closed) {
      static_cast<ftp*>(t->user_data)->data = nullptr;
      tcp_delete(t);
    }
  }
  // Ends the test's record and connections and starts afresh, for a test
  // that runs several cases one after the other.
  void start_over() {
    TearDown();
    f_ = nullptr;
    SetUp();
  }
  // The bytes one send upcall with the given room queues.
  std::string send_once(int16_t room) {
    std::size_t before = chain_text(f_->data->snd_queue).size();
    ftp_data_on_sent(f_->data, room);
    return f_->data ? chain_text(f_->data->snd_queue).substr(before) : "";
  }
  void receive(const std::string& bytes) {
    queue_input(f_->data, bytes);
    ftp_data_on_recv(f_->data, f_->data->rcv_count);
  }

  ftp* f_ = nullptr;
  static inline int state_changes = 0;
  static inline tcp_state last_state = tcps_closed;
  static inline uint8_t last_reason = 0;
};

TEST_F(FtpRecordTest, a_new_record_is_ready_for_commands_in_ascii_type_and_release_frees_everything) {
  ftp* f = ftp_create(ftp_line_size);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->state, command_state);
  EXPECT_EQ(f->type, ascii_type);
  EXPECT_NE(f->line, nullptr);
  f->username = str_dup("joe");
  f->path[0] = str_dup("\\pub");
  f->path[7] = str_dup("\\x");
  f->cd = str_dup("\\pub");
  root_.write("open", "x");
  f->fp = dos_fopen("open", "rb");
  ftp_release(f);  // the arena check sees anything left behind
  ftp* bare = ftp_create(0);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->line, nullptr);
  ftp_release(bare);
}

TEST_F(FtpRecordTest, control_lines_are_assembled_across_pieces_without_cr_and_cut_at_127) {
  ftp* f = ftp_create(ftp_line_size);
  ASSERT_NE(f, nullptr);
  struct piece_case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  const piece_case cases[] = {
      {{"USER joe\r\n"}, {"USER joe"}},
      {{"US", "ER j", "oe\r", "\n"}, {"USER joe"}},
      {{"a\rb\r\r\nc\n"}, {"ab", "c"}},
      {{"\r\n\n"}, {"", ""}},
      {{std::string(200, 'x') + "\n"}, {std::string(127, 'x')}},
      {{std::string(100, 'y'), std::string(100, 'y') + "\nnext\n"}, {std::string(127, 'y'), "next"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : c.pieces)
      for (char ch : p)
        if (ftp_line_byte(f, static_cast<uint8_t>(ch))) got.emplace_back(f->line);
    EXPECT_EQ(got, c.lines) << c.pieces[0];
    EXPECT_EQ(f->line_len, 0);
  }
  ftp_release(f);
}

TEST_F(FtpRecordTest, ascii_send_turns_lf_into_cr_lf_and_stops_at_ctrl_z) {
  struct send_case {
    std::string file;
    std::string sent;
  };
  const send_case cases[] = {
      {"x\n", "x\r\n"},
      {"a\nb\n\n", "a\r\nb\r\n\r\n"},
      {"text\x1ahidden\n", "text"},
      {"dos\r\nline\r\n", "dos\r\nline\r\n"},  // read back in text mode first
      {"", ""},
  };
  for (const auto& c : cases) {
    make(sending_state, ascii_type, c.file);
    std::string sent;
    for (int i = 0; i < 100 && f_->fp; ++i) sent += send_once(512);
    EXPECT_EQ(sent, c.sent) << c.file;
    EXPECT_EQ(f_->fp, nullptr);
    EXPECT_EQ(f_->data->state, tcps_fin_wait_1) << "the FIN tells the peer the file is complete";
    start_over();
  }
}

TEST_F(FtpRecordTest, ascii_send_never_splits_a_cr_lf_pair_and_room_of_one_reads_nothing) {
  make(sending_state, ascii_type, "\n\n\n");
  EXPECT_EQ(send_once(1), "");
  EXPECT_NE(f_->fp, nullptr);
  EXPECT_EQ(send_once(3), "\r\n");  // a third byte would split the next pair
  EXPECT_EQ(send_once(5), "\r\n\r\n");
  EXPECT_EQ(send_once(5), "");
  EXPECT_EQ(f_->fp, nullptr);
}

// A send upcall offered more room than the queue takes (a window of 65535
// with the queue part full) reads only what tcp_send accepts, so nothing
// read from the file is refused and lost: the file position is exactly the
// bytes queued, in both types.
TEST_F(FtpRecordTest, a_send_offered_more_room_than_the_queue_takes_reads_only_what_is_queued) {
  struct send_case {
    uint8_t type;
    uint16_t queued;    // bytes already in the send queue
    int16_t room;       // room the upcall is offered
    std::size_t taken;  // bytes read from the file and queued
  };
  const send_case cases[] = {
      {image_type, 40000, 32767, tcp_send_queue_max - 40000},
      {ascii_type, 40000, 32767, tcp_send_queue_max - 40000 - 1},  // a CR LF pair needs two
      {image_type, 65534, 32767, 0},
      {image_type, 65533, 100, 1},
      {image_type, 0, 32767, 32767},
  };
  const std::string content(70000, 'x');
  for (const send_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int{c.type} << " queued " << c.queued << " room " << c.room);
    make(sending_state, c.type, content);
    if (c.queued) {
      pktbuf* bp = pktbuf_alloc(c.queued);
      ASSERT_NE(bp, nullptr);
      bp->cnt = c.queued;
      ASSERT_EQ(tcp_send(f_->data, bp), c.queued);
    }
    EXPECT_EQ(send_once(c.room).size(), c.taken);
    ASSERT_NE(f_->fp, nullptr) << "the transfer goes on";
    EXPECT_LE(f_->data->snd_count, tcp_send_queue_max);
    EXPECT_EQ(f_->data->state, tcps_established);
    std::size_t left = 0;
    while (std::getc(f_->fp) != EOF) ++left;
    EXPECT_EQ(left, content.size() - c.taken) << "bytes read but not queued";
    start_over();
  }
}

TEST_F(FtpRecordTest, image_send_ends_with_the_first_short_read) {
  // An empty file ends at the first call; a file of exactly one room's
  // size ends one call later, with an empty read.
  make(sending_state, image_type, "");
  EXPECT_EQ(send_once(100), "");
  EXPECT_EQ(f_->fp, nullptr);
  EXPECT_EQ(f_->data->state, tcps_fin_wait_1);
  start_over();
  std::string bytes(100, '\0');
  for (int i = 0; i < 100; ++i) bytes[i] = static_cast<char>(i * 7 + (i == 50 ? 13 : 10));
  bytes[20] = '\x1a';
  make(sending_state, image_type, bytes);
  EXPECT_EQ(send_once(100), bytes);
  EXPECT_NE(f_->fp, nullptr);
  EXPECT_EQ(f_->data->state, tcps_established);
  EXPECT_EQ(send_once(100), "");
  EXPECT_EQ(f_->fp, nullptr);
  EXPECT_EQ(f_->data->state, tcps_fin_wait_1);
}

TEST_F(FtpRecordTest, receive_drops_every_cr_in_ascii_and_keeps_bytes_in_image) {
  make(receiving_state, ascii_type);
  receive("a\rb\r");
  receive("\nlast\r\n\x1a");
  ASSERT_TRUE(ftp_close_file(f_));
  EXPECT_EQ(root_.read("file"), "ab\nlast\n\x1a");
  start_over();
  make(receiving_state, image_type);
  std::string bytes = std::string("a\rb\r\n\0\x1a", 7);
  receive(bytes);
  receive(bytes);
  ASSERT_TRUE(ftp_close_file(f_));
  EXPECT_EQ(root_.read("file"), bytes + bytes);
}

TEST_F(FtpRecordTest, data_outside_a_transfer_closes_the_data_connection) {
  make(command_state, image_type, "unused");
  ftp_data_on_sent(f_->data, 100);
  EXPECT_EQ(f_->data->state, tcps_fin_wait_1);
  EXPECT_EQ(chain_text(f_->data->snd_queue), "");
  start_over();
  make(sending_state, image_type, "unused");
  receive("unexpected");
  EXPECT_EQ(f_->data->state, tcps_fin_wait_1);
}

TEST_F(FtpRecordTest, a_write_error_closes_the_file_and_resets_the_data_connection_in_both_types) {
  for (uint8_t type : {ascii_type, image_type}) {
    make(receiving_state, type);
    std::fclose(f_->fp);
    f_->fp = std::fopen("/dev/full", "w");
    ASSERT_NE(f_->fp, nullptr);
    std::setvbuf(f_->fp, nullptr, _IONBF, 0);
    state_changes = 0;
    tcb* d = f_->data;
    queue_input(d, "line\r\n");
    ftp_data_on_recv(d, d->rcv_count);
    EXPECT_EQ(f_->fp, nullptr) << int{type};
    EXPECT_EQ(f_->write_error, 1);
    EXPECT_EQ(last_state, tcps_closed);
    EXPECT_EQ(last_reason, close_reset);
    EXPECT_EQ(state_changes, 1);
    EXPECT_EQ(f_->data, nullptr) << "ended locally with reason Reset";
    start_over();
  }
}

}  // namespace
}  // namespace tessary

// STOR and APPE onto a disk that fills: a small tmpfs of the test's own,
// mounted in a mount namespace of its own (root only; skipped otherwise).
// The caller is told 452 and what was on the disk stays as it was.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/ftp/ftpd_fixture.h"

namespace tessary {
namespace {

using test::FtpdFixture;

const std::string old_bytes(8192, 'o');

class FtpdFullDiskTest : public FtpdFixture {
 protected:
  void SetUp() override {
    FtpdFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no mount namespace";
    root_.write("ftpusers", "all x \\ 7\n");
    root_.mkdir("disk");
    disk_ = root_.full("disk");
    ASSERT_EQ(mount("tessary-full", disk_.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0);
    mounted_ = true;
    // The root opened again: lookups from a descriptor of the old
    // namespace would not see the mount.
    ASSERT_TRUE(droot_set(root_.path().c_str()));
    root_.write("disk/old", old_bytes);
    // What is left free is less than any transfer below.
    std::FILE* fill = std::fopen(root_.full("disk/filler").c_str(), "wb");
    ASSERT_NE(fill, nullptr);
    std::string block(4096, 'f');
    for (int i = 0; i < 9; ++i) std::fwrite(block.data(), 1, block.size(), fill);
    std::fclose(fill);
    t_ = call();
    login(t_, "all", "x");
  }
  void TearDown() override {
    if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    FtpdFixture::TearDown();
  }
  std::set<std::string> names() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(disk_)) out.insert(e.path().filename().string());
    return out;
  }
  std::string disk_;
  bool mounted_ = false;
  tcb* t_ = nullptr;
};

TEST_F(FtpdFullDiskTest, a_transfer_that_fills_the_disk_is_told_452_and_leaves_the_disk_as_it_was) {
  struct disk_case {
    const char* lines;  // before the transfer
    const char* command;
  };
  const disk_case cases[] = {
      {"TYPE I\r\n", "STOR /disk/old"},     // replacing a file
      {"TYPE A\r\n", "STOR /disk/old"},
      {"TYPE I\r\n", "STOR /disk/new"},     // a new one
      {"TYPE I\r\n", "APPE /disk/old"},     // appending
      {"TYPE A\r\n", "APPE /disk/new"},
      {"TYPE I\r\nREST 8192\r\n", "STOR /disk/old"},  // resuming at the end
  };
  const std::set<std::string> before{"old", "filler"};
  ASSERT_EQ(names(), before);
  std::string big(200000, 'x');
  for (const disk_case& c : cases) {
    say(t_, c.lines);
    next_data_port(t_);
    ASSERT_EQ(say(t_, std::string(c.command) + "\r\n").substr(0, 4), "150 ") << c.command;
    run_receive(data_of(t_), big, 1000);
    EXPECT_EQ(replies(t_), "452 Disk full; file not stored\r\n") << c.command << " " << c.lines;
    EXPECT_EQ(rec(t_)->state, command_state) << c.command;
    EXPECT_EQ(rec(t_)->fp, nullptr) << c.command;
    EXPECT_EQ(rec(t_)->staged, nullptr) << c.command;
    EXPECT_EQ(root_.read("disk/old"), old_bytes) << c.command << " " << c.lines;
    EXPECT_EQ(names(), before) << c.command << " " << c.lines;
    EXPECT_EQ(say(t_, "NOOP\r\n"), "200 NOOP ok\r\n");
  }
  // What fits is stored, replacing the old file whole.
  next_data_port(t_);
  ASSERT_EQ(say(t_, "TYPE I\r\nSTOR /disk/old\r\n").substr(0, 17), "200 Type OK\r\n150 ");
  run_receive(data_of(t_), "small");
  EXPECT_EQ(replies(t_), "226 File received OK\r\n");
  EXPECT_EQ(root_.read("disk/old"), "small");
  EXPECT_EQ(names(), before);
  next_data_port(t_);
  ASSERT_EQ(say(t_, "APPE /disk/old\r\n").substr(0, 4), "150 ");
  run_receive(data_of(t_), " more");
  EXPECT_EQ(replies(t_), "226 File received OK\r\n");
  EXPECT_EQ(root_.read("disk/old"), "small more");
}

// A transfer smaller than the file's write buffer reaches the disk only
// when it ends, so the write that fails is the last flush, at the close:
// the caller is told 452 all the same and the disk stays as it was.
TEST_F(FtpdFullDiskTest, a_transfer_held_in_the_write_buffer_is_told_452_when_its_last_flush_fails) {
  struct held_case {
    const char* lines;
    const char* command;
    off_t on_disk;  // the file's length while its bytes are held
  };
  const held_case cases[] = {
      {"TYPE I\r\n", "STOR /disk/new", 0},
      {"TYPE A\r\n", "STOR /disk/old", 0},
      {"TYPE I\r\n", "APPE /disk/old", 8192},
  };
  const std::string held(24000, 'x');  // more than is free, less than the buffer
  static_assert(24000 < ftp_write_buffer_size);
  const std::set<std::string> before{"old", "filler"};
  for (const held_case& c : cases) {
    say(t_, c.lines);
    next_data_port(t_);
    ASSERT_EQ(say(t_, std::string(c.command) + "\r\n").substr(0, 4), "150 ") << c.command;
    tcb* d = data_of(t_);
    ASSERT_NE(d, nullptr);
    logged([&] { tcp_set_state(d, tcps_established); });
    // Straight to the upcall: the fixture's capture of the log flushes
    // every stream, the file's too.
    for (std::size_t at = 0; at < held.size() && tcb_valid(d); at += 1000) {
      queue_input(d, held.substr(at, 1000));
      d->on_recv(d, d->rcv_count);
    }
    ASSERT_TRUE(tcb_valid(d)) << c.command;
    EXPECT_EQ(d->state, tcps_established) << c.command << ": no write has failed yet";
    ASSERT_NE(rec(t_)->fp, nullptr);
    struct stat st {};
    ASSERT_EQ(fstat(fileno(rec(t_)->fp), &st), 0);
    EXPECT_EQ(st.st_size, c.on_disk) << c.command << ": the bytes are held";
    logged([&] { tcp_set_state(d, tcps_close_wait); });
    EXPECT_EQ(replies(t_), "452 Disk full; file not stored\r\n") << c.command << " " << c.lines;
    EXPECT_EQ(rec(t_)->fp, nullptr) << c.command;
    EXPECT_EQ(rec(t_)->write_buffer, nullptr) << c.command;
    EXPECT_EQ(rec(t_)->staged, nullptr) << c.command;
    EXPECT_EQ(root_.read("disk/old"), old_bytes) << c.command;
    EXPECT_EQ(names(), before) << c.command;
  }
}

}  // namespace
}  // namespace tessary

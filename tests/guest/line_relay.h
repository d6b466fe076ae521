// A line of the test's own between tessary and the guest's serial port:
//
//   tessary --(TCP, 127.0.0.1:relay port)--> relay --(TCP)--> QEMU ttyS1
//
// It paces each direction at a baud rate (10 bits a byte) and can damage
// the line: in one SLIP frame in N (frames counted by their END bytes) it
// drops or changes one byte, from a generator of each direction's own, so
// that a seed gives the same damage again. It counts the frames it carried
// and what it did to them. The relay runs on a thread of the test program,
// which it joins when the object goes; when tessary's call ends it waits
// for the next one, as QEMU's socket does.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tessary::test {

inline constexpr uint8_t line_end = 0xC0;  // SLIP's END

struct relay_options {
  long baud = 0;              // 0: unpaced
  uint32_t damage_one_in = 0; // damage one frame in this many, each way; 0: none
  uint32_t seed = 1;          // the damage generators' seed (seed and seed + 1)
};

// What one direction of the relay carried and did.
struct relay_counts {
  unsigned long bytes = 0;    // line bytes passed on
  unsigned long frames = 0;   // non-empty frames passed on
  unsigned long dropped = 0;  // frames that lost one byte
  unsigned long changed = 0;  // frames with one byte changed
  unsigned long damaged() const { return dropped + changed; }
};

// The damage of one direction: which frames, which byte, and what becomes
// of it. A frame is the bytes between two ENDs; empty ones pass untouched.
struct frame_damage {
  frame_damage(uint32_t one_in, uint32_t seed) : one_in(one_in), rng(seed) {}
  // Passes one frame (without its END) and perhaps damages it: in one frame
  // in one_in, one byte, chosen evenly, is dropped or (as often) changed to
  // another value that is not END, so that the frame stays one frame.
  void apply(std::vector<uint8_t>& frame, relay_counts& counts);

  uint32_t one_in;
  std::mt19937 rng;
};

class LineRelay {
 public:
  // Connects to the guest's line at 127.0.0.1:guest_port and listens for
  // tessary on a port of its own.
  LineRelay(int guest_port, const relay_options& opts);
  ~LineRelay();
  LineRelay(const LineRelay&) = delete;
  LineRelay& operator=(const LineRelay&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // What tessary's TESSARY_COM1 names: the relay's own end.
  std::string line() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
  relay_counts to_guest() const;
  relay_counts to_tessary() const;

 private:
  void run();
  relay_options opts_;
  std::string error_;
  int listener_ = -1, guest_ = -1, port_ = 0;
  int wake_[2] = {-1, -1};
  mutable std::mutex m_;
  relay_counts to_guest_, to_tessary_;
  std::thread thread_;
};

}  // namespace tessary::test

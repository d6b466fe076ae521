// Measures the processor time tessary uses while it sits idle at the prompt,
// and its resident memory. Usage: bench_idle [seconds] [repeats]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness/pty_session.h"

namespace {

// Processor time of a process in seconds: the scheduler's nanosecond count
// where the kernel keeps it, else utime + stime in clock ticks (which are
// too coarse to see an idle program's few wake-ups).
double cpu_seconds(pid_t pid) {
  std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = -1;
  if (sched >> ns) return static_cast<double>(ns) / 1e9;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  if (seconds < 1) seconds = 1;
  if (repeats < 1) repeats = 1;
  tessary::test::temp_dir root;
  std::vector<double> percent;
  long rss = 0;
  for (int r = 0; r < repeats; ++r) {
    tessary::test::pty_options o;
    o.argv = {TESSARY_BIN};
    o.env["TESSARY_ROOT"] = root.path();
    tessary::test::pty_session t(o);
    if (!t.wait_for("tessary> ")) {
      std::fprintf(stderr, "tessary did not show its prompt\n");
      return 1;
    }
    double before = cpu_seconds(t.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double after = cpu_seconds(t.pid());
    percent.push_back(100.0 * (after - before) / seconds);
    rss = rss_kib(t.pid());
    t.type_line("exit");
    t.wait_exit();
  }
  std::sort(percent.begin(), percent.end());
  std::printf("idle cpu: median %.3f%% of one core over %d s (%d runs)\n", percent[percent.size() / 2], seconds,
              repeats);
  std::printf("resident memory: %ld KiB\n", rss);
  return 0;
}

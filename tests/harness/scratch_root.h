// A drive root of a test's own: a fresh temporary directory that DOS paths
// resolve in while it lives, removed with its contents afterwards.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/droot.h"

namespace tessary::test {

class ScratchRoot {
 public:
  // The directory is /tmp/<prefix>-XXXXXX.
  explicit ScratchRoot(const std::string& prefix = "tessary-ftpd") {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (char* d = mkdtemp(tmpl.data())) path_ = d;
    saved_ = droot_name();
    EXPECT_TRUE(droot_set(path_.c_str()));
  }
  ~ScratchRoot() {
    droot_set(saved_.c_str());
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  const std::string& path() const { return path_; }
  std::string full(const std::string& rel) const { return path_ + "/" + rel; }
  void write(const std::string& rel, const std::string& content) const {
    std::ofstream out(full(rel), std::ios::binary);
    out << content;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(full(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void mkdir(const std::string& rel) const { ::mkdir(full(rel).c_str(), 0755); }
  bool exists(const std::string& rel) const { return std::filesystem::exists(full(rel)); }

 private:
  std::string path_, saved_;
};

}  // namespace tessary::test

// What a piece of code prints on standard output, for the fixtures whose
// code under test writes to the screen or the log, and what it wrote into
// a stream.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

namespace tessary::test {

// Runs f with standard output captured; returns what it printed.
template <typename F>
std::string capture_stdout(F f) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// What a stream holds from where it stands to its end.
inline std::string stream_text(std::FILE* f) {
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
  return s;
}

// Runs a command handler with the words as its argument vector (ended by a
// null pointer, as the parser leaves it); returns what it printed and, when
// asked, its result.
inline std::string run_command(int16_t (*handler)(int, char**), std::vector<std::string> words,
                               int16_t* result = nullptr) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int16_t r = 0;
  std::string text = capture_stdout([&] { r = handler(static_cast<int>(words.size()), argv.data()); });
  if (result) *result = r;
  return text;
}

}  // namespace tessary::test

// Test helper: a console stream for the trace whose bytes the test reads
// back, as written or with the colour sequences removed.
#pragma once

#include <cstdio>
#include <regex>
#include <string>

namespace tessary::testing_support {

class Console {
 public:
  Console() : file_(std::tmpfile()) {}
  ~Console() { std::fclose(file_); }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  std::FILE* file() const { return file_; }
  // Everything written so far, colour sequences included.
  std::string raw() const {
    std::fflush(file_);
    std::string out;
    std::fseek(file_, 0, SEEK_SET);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }
  // The transcript without its colour sequences.
  std::string text() const {
    static const std::regex colour("\x1b\\[[0-9;]*m");
    return std::regex_replace(raw(), colour, "");
  }

 private:
  std::FILE* file_;
};

}  // namespace tessary::testing_support

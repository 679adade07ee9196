// Helpers for the logging tests: fixed record times in a fixed time zone, a
// handler fixture, capture of the process's standard output, and the shared
// temporary directory, file and environment helpers under local names.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "logging/logger.h"
#include "logging/writer.h"
#include "test_support/env.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace korvel::logging::test {

using namespace std::chrono_literals;

// Console times are local: the tests pin the zone so that expected lines
// are exact.
inline void UseUtc() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

// 2024-05-01 14:03:07.250 UTC.
inline std::chrono::system_clock::time_point FixedTime() {
  using namespace std::chrono;
  return sys_days{year{2024} / May / 1} + 14h + 3min + 7s + 250ms;
}

// True when text starts with a console time "[HH:MM:SS.mmm] ".
inline bool StartsWithConsoleTime(std::string_view text) {
  constexpr std::string_view kLayout = "[00:00:00.000] ";
  if (text.size() < kLayout.size()) return false;
  for (std::size_t i = 0; i < kLayout.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kLayout[i] == '0' ? !digit : text[i] != kLayout[i]) return false;
  }
  return true;
}

using korvel::testing::ReadFile;
using korvel::testing::TempDir;

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

// A fixture for handler tests: handlers write into out_, and Emit hands
// them one record as a logger would and returns what they wrote.
class HandlerTest : public ::testing::Test {
 protected:
  std::string Emit(const std::shared_ptr<Handler>& h, Level level, std::string_view msg, std::vector<Attr> attrs = {},
                   std::source_location source = {}, std::chrono::system_clock::time_point t = FixedTime()) {
    out_->Clear();
    Record r;
    r.time = t;
    r.level = level;
    r.message = msg;
    r.source = source;
    r.attrs = attrs;
    EXPECT_TRUE(h->Handle(r).has_value());
    return out_->Contents();
  }

  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
};

// Redirects file descriptor 1 into a file for its lifetime.
class StdoutCapture {
 public:
  StdoutCapture() : path_(dir_.path() / "stdout") {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutCapture() { Restore(); }
  std::string Text() {
    Restore();
    return ReadFile(path_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

using korvel::testing::ScopedEnv;

}  // namespace korvel::logging::test

// Drives a program on a private tmux server, for the tests of interactive
// terminal forms: start it in a detached pane, send keys, read the screen.
// Each instance owns its own server socket and kills that server when it is
// destroyed. Used from one test thread.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

class TmuxSession {
 public:
  TmuxSession() : socket_("korvel-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)) {}
  ~TmuxSession() { Run("kill-server >/dev/null 2>&1"); }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  static bool Available() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

  // Starts `command` (a shell command line) in a 100x40 pane.
  bool Start(const std::string& command) {
    return Run("-f /dev/null new-session -d -s forms -x 100 -y 40 " + Quote(command)) == 0;
  }

  // Sends tmux key names ("Down", "Enter", "Escape", "BTab", "x").
  bool Keys(const std::vector<std::string>& keys) {
    std::string line = "send-keys -t forms";
    for (const auto& key : keys) line += " " + Quote(key);
    return Run(line) == 0;
  }

  // Types text literally.
  bool Type(const std::string& text) { return Run("send-keys -t forms -l " + Quote(text)) == 0; }

  // The visible screen; with `escapes` the colour sequences are kept.
  std::string Screen(bool escapes = false) {
    std::string command = "tmux -L " + socket_ + " capture-pane -p -t forms" + (escapes ? " -e" : "") + " 2>/dev/null";
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t got = 0;
      while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
      ::pclose(pipe);
    }
    return text;
  }

  // Waits until the screen shows `text`, at most `timeout`.
  bool WaitForScreen(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([&] { return Screen().find(text) != std::string::npos; }, timeout);
  }

  // Polls `condition` until it holds or the deadline passes: a terminal
  // screen gives no event to wait on.
  static bool WaitFor(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  static std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
      if (c == '\'') {
        quoted += "'\\''";
      } else {
        quoted += c;
      }
    }
    return quoted + "'";
  }

 private:
  int Run(const std::string& arguments) { return std::system(("tmux -L " + socket_ + " " + arguments).c_str()); }

  static inline int counter_ = 0;
  std::string socket_;
};

}  // namespace korvel::testing

// marking-app-sim: the marking application's side of the folder contract,
// for tests and demonstrations.
//
//   marking-app-sim --autoprint DIR --spooler DIR [--printer NAME]...
//                   [--projects N] [--materials N] [--poll MS]
//                   [--render-delay MS] [--result-delay MS] [--data-size BYTES]
//                   [--rule MATCH=OUTCOME]...
//
// OUTCOME is print, reject, silent, no-spq, bad-spq, no-projects,
// empty-project or unknown-printer; the first rule whose MATCH is part of
// a payload file's name decides, otherwise the payload is printed. Prints
// "ready" once it watches, then "handled NAME OUTCOME FOLDERS" per payload.
// SIGINT or SIGTERM end it with status 0.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "marking_app_sim/marking_app_sim.h"

namespace {

using korvel::marking_app_sim::Handled;
using korvel::marking_app_sim::OutcomeName;

bool ParseInt(const std::string& text, int& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "marking-app-sim: %s\n", why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  korvel::marking_app_sim::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage(arg + " needs a value");
    const std::string value = argv[++i];
    int number = 0;
    const auto ms = [&](std::chrono::milliseconds& out) {
      if (!ParseInt(value, number)) return false;
      out = std::chrono::milliseconds(number);
      return true;
    };
    bool ok = true;
    if (arg == "--autoprint") {
      options.auto_print_folder = value;
    } else if (arg == "--spooler") {
      options.spooler_folder = value;
    } else if (arg == "--printer") {
      options.printers.push_back(value);
    } else if (arg == "--projects") {
      ok = ParseInt(value, options.projects);
    } else if (arg == "--materials") {
      ok = ParseInt(value, options.materials);
    } else if (arg == "--data-size") {
      ok = ParseInt(value, number);
      options.data_size = static_cast<std::size_t>(number);
    } else if (arg == "--poll") {
      ok = ms(options.poll);
    } else if (arg == "--render-delay") {
      ok = ms(options.render_delay);
    } else if (arg == "--result-delay") {
      ok = ms(options.result_delay);
    } else if (arg == "--rule") {
      const auto eq = value.rfind('=');
      if (eq == std::string::npos) return Usage("a rule is MATCH=OUTCOME");
      auto outcome = korvel::marking_app_sim::ParseOutcome(value.substr(eq + 1));
      if (!outcome) return Usage(outcome.error().Text());
      options.rules.push_back({value.substr(0, eq), *outcome});
    } else {
      return Usage("unknown argument " + arg);
    }
    if (!ok) return Usage("bad value for " + arg + ": " + value);
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the watcher starts

  options.on_handled = [](const Handled& handled) {
    std::string folders;
    for (const auto& folder : handled.project_folders) folders += (folders.empty() ? "" : ",") + folder.string();
    std::printf("handled %s %s %s\n", handled.payload_file.c_str(), std::string(OutcomeName(handled.outcome)).c_str(),
                folders.c_str());
    std::fflush(stdout);
  };
  auto sim = korvel::marking_app_sim::MarkingAppSim::Start(options);
  if (!sim) {
    std::fprintf(stderr, "marking-app-sim: %s\n", sim.error().Text().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int received = 0;
  ::sigwait(&signals, &received);
  (*sim)->Stop();
  return 0;
}

// An idle connected messaging client through the Central double: CPU time
// over a quiet period (default 60 s; first argument in seconds), threads,
// resident set and private dirty memory, all from /proc. Prints one line
// per figure.

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "integration/central_sim_test_util.h"
#include "logging/logger_factory.h"
#include "messaging/message_bus.h"
#include "messaging/messaging_client.h"

namespace {

using namespace std::chrono_literals;

// User plus system time of this process, in seconds.
double CpuSeconds() {
  std::ifstream stat("/proc/self/stat");
  std::string text;
  std::getline(stat, text);
  // The second field is the program name in parentheses and may itself hold spaces or parentheses.
  // Cutting after the last closing one, plus the space, makes the rest split cleanly from field 3
  // on.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  // The counter follows the field numbers of proc(5), where 14 is user time and 15 is system time.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  // Both values are in clock ticks; at 100 ticks per second, 250 ticks are 2.5 s. One tick is then
  // the smallest step, about 0.017 percent of a 60 s period.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The value of "<key>:" in a /proc file (kB for sizes).
std::string Field(const char* path, const std::string& key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // Matches at the start of the line only, and with the colon, so a key that merely begins
    // another key's name is not taken for it.
    if (line.rfind(key + ":", 0) == 0) {
      std::istringstream rest(line.substr(key.size() + 1));
      std::string value;
      // Reading one word skips the padding and drops the unit: "VmRSS:   5120 kB" gives "5120".
      rest >> value;
      return value;
    }
  }
  // A file or key that is absent prints as a question mark, so the remaining figures still come
  // out.
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel;
  int seconds = 60;
  if (argc > 1) {
    std::string_view text = argv[1];
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole argument must be a number: "60s" stops before the end, an overflowing value sets
    // the error code, and 0 fails the lower bound.
    if (ec != std::errc() || end != text.data() + text.size() || seconds < 1) {
      std::fprintf(stderr, "usage: %s [SECONDS]  (an idle period of at least 1 s, default 60)\n", argv[0]);
      return 2;
    }
  }
  auto sim = korvel::testing::CentralSim::Start();
  if (!sim) {
    std::fprintf(stderr, "central double: %s\n", sim.error().Text().c_str());
    return 1;
  }
  auto agent = korvel::testing::RegisterAgent(**sim, "idle-bench");
  auto factory = std::make_shared<logging::LoggerFactoryAdapter>();
  auto provider = std::make_shared<messaging::StaticCredentialsProvider>(agent["subject"], agent["token_string"]);
  auto client = messaging::NewMessagingClient(provider, (*sim)->MessagesUrl(), 5min, factory);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().Text().c_str());
    return 1;
  }
  auto bus = (*client)->NewBus();
  // The subscription is made before connecting, and its queue is held until main returns without
  // being read.
  [[maybe_unused]] auto queue = bus->Subscribe("job/kvl/" + std::string(agent["subject"]));
  if (auto connected = (*client)->Connect(); !connected) {
    std::fprintf(stderr, "connect: %s\n", connected.error().Text().c_str());
    return 1;
  }
  // The baseline is taken after connecting, so registration and connection set-up do not count as
  // idle cost.
  double cpu_before = CpuSeconds();
  auto wall_before = std::chrono::steady_clock::now();
  {
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    // The predicate is always false, so a spurious wake-up cannot shorten the period, and the main
    // thread sleeps instead of polling.
    cv.wait_for(lock, std::chrono::seconds(seconds), [] { return false; });
  }
  double cpu = CpuSeconds() - cpu_before;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  std::printf("idle_seconds %.1f\n", wall);
  std::printf("cpu_percent %.4f\n", 100.0 * cpu / wall);
  // The idle figures only mean something if this is 1, since a dropped connection would change
  // what was measured.
  std::printf("connected %d\n", (*client)->IsConnected() ? 1 : 0);
  std::printf("threads %s\n", Field("/proc/self/status", "Threads").c_str());
  std::printf("rss_kb %s\n", Field("/proc/self/status", "VmRSS").c_str());
  // smaps_rollup holds totals over all mappings, so a single line gives the figure. It is read
  // before disconnecting, while the client's memory is still in use.
  std::printf("private_dirty_kb %s\n", Field("/proc/self/smaps_rollup", "Private_Dirty").c_str());
  (*client)->Disconnect();
  return 0;
}

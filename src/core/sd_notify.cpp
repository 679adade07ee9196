/*
 * Each notification goes out as one datagram on a socket opened and closed within the call, so
 * Notify keeps no state between calls. WatchdogInterval turns the environment's watchdog settings
 * into a duration fit for WatchdogPinger, whose thread calls Notify until the destructor stops it.
 * An empty environment variable counts as unset throughout.
 */
#include "core/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace korvel::systemd {

namespace {

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

bool ParseUnsigned(std::string_view text, unsigned long long& value) {
  // The digits-only test refuses the signs and leading blanks strtoull would accept, and 19 digits
  // always fit: 9999999999999999999 is below 2^64.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  value = std::strtoull(std::string(text).c_str(), nullptr, 10);
  return true;
}

}  // namespace

Result<> Notify(std::string_view state) {
  const char* name = Env("NOTIFY_SOCKET");
  if (name == nullptr) return Ok();
  std::string_view socket_name(name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // front() needs a non-empty name, which Env guarantees.
  if ((socket_name.front() != '/' && socket_name.front() != '@') || socket_name.size() >= sizeof address.sun_path) {
    return Fail(ErrorCondition::kInvalidInput, "NOTIFY_SOCKET is not an absolute path or an abstract name");
  }
  std::memcpy(address.sun_path, socket_name.data(), socket_name.size());
  if (socket_name.front() == '@') address.sun_path[0] = '\0';
  // The length covers just the name's bytes, because in an abstract name trailing zeros would
  // count as part of it.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno, "notify socket"));
  ssize_t sent =
      ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  // Saved first, since close may overwrite errno.
  int sent_errno = errno;
  ::close(fd);
  if (sent < 0) return Fail(Error::FromErrno(sent_errno, "notify the service manager"));
  return Ok();
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
  unsigned long long usec = 0;
  const char* text = Env("WATCHDOG_USEC");
  if (text == nullptr || !ParseUnsigned(text, usec) || usec == 0) return std::nullopt;
  if (const char* pid_text = Env("WATCHDOG_PID")) {
    unsigned long long pid = 0;
    if (!ParseUnsigned(pid_text, pid) || pid != static_cast<unsigned long long>(::getpid())) return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(usec));
}

// Half of a tiny interval would round to zero and make the loop spin, so the period is at least 1
// ms.
WatchdogPinger::WatchdogPinger(std::chrono::microseconds interval)
    : thread_([period = std::max<std::chrono::microseconds>(interval / 2, std::chrono::milliseconds(1))](
                  std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The predicate is always false, so a wait ends only by timeout or a stop request; the
        // mutex guards no data and exists for the wait.
        while (!stop.stop_requested()) {
          (void)Notify("WATCHDOG=1");
          (void)wake.wait_for(lock, stop, period, [] { return false; });
        }
      }) {}

WatchdogPinger::~WatchdogPinger() {
  thread_.request_stop();
  thread_.join();
}

}  // namespace korvel::systemd

/*
 * Launches the korvel-central-sim process for a test, learns its address from the first line it
 * prints, and queries it over HTTP. Start creates a temporary state directory, forks, and reads
 * the child's stdout through a pipe; the pid and directory it stores are what Stop and the
 * destructor later act on. Both signal queries go through one helper that fetches and renders the
 * whole record, and the waiting variant repeats that fetch between long polls.
 */
#include "integration/central_sim_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "integration/http_test_client.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

Result<fs::path> MakeTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X characters in place, so the
  // pattern must be writable, and afterwards the same string holds the real directory name.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/korvel-central-sim-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(Error::FromErrno(errno, "mkdtemp"));
  return fs::path(pattern);
}

// Waits for the child's exit with a deadline (on a pidfd, which becomes
// readable when the process ends); true when it was reaped.
bool WaitFor(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd pfd{pidfd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    ::close(pidfd);
    // Zero means the timeout passed with the child still running. It has not been reaped, so the
    // caller must still kill and collect it.
    if (r == 0) return false;
  }
  pid_t r = ::waitpid(pid, status, pidfd >= 0 ? WNOHANG : 0);
  // A waitpid error also counts as finished; status then keeps the value the caller put there.
  return r == pid || r < 0;
}

// The signal record and the sequence number of its next event.
Result<std::pair<std::vector<std::string>, std::uint64_t>> ReadSignals(const CentralSim& sim,
                                                                       const CentralSim::SignalRenderer& render) {
  auto r = HttpCall("GET", sim.TestUrl("/events?kind=signal"));
  if (!r) return FailWrap(r.error(), "read the signal record");
  if (r->status != 200) return Failf("read the signal record: status {}: {}", r->status, r->body);
  const nlohmann::json events = r->Json();
  std::vector<std::string> rendered;
  // A reply without an events array yields an empty list rather than an error, and a missing next
  // leaves the cursor at 0.
  if (const auto list = events.find("events"); list != events.end() && list->is_array()) {
    for (const auto& event : *list) {
      if (auto text = render(event)) rendered.push_back(std::move(*text));
    }
  }
  std::uint64_t next = 0;
  if (const auto n = events.find("next"); n != events.end() && n->is_number_integer()) next = n->get<std::uint64_t>();
  return std::pair{std::move(rendered), next};
}

// Greedy subsequence match in one pass. With want {a, b}, got {a, x, b} moves i to 1, 1, 2 and
// holds, while {b, a} stops at 1 and does not. An empty want holds at once, and a repeated entry
// needs a separate match for each repeat.
bool HoldsInOrder(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  std::size_t i = 0;
  for (const auto& s : got) {
    if (i < want.size() && s == want[i]) ++i;
  }
  return i == want.size();
}

}  // namespace

Result<std::vector<std::string>> CentralSim::Signals(const SignalRenderer& render) const {
  auto read = ReadSignals(*this, render);
  if (!read) return std::unexpected(read.error());
  return std::move(read->first);
}

Result<> CentralSim::WaitForSignals(const SignalRenderer& render, const std::vector<std::string>& want,
                                    std::chrono::seconds limit) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  std::vector<std::string> got;
  while (true) {
    // The whole record is read again each round, so the order check never depends on earlier
    // rounds. It also runs before the time check, so a limit of zero still gets one look.
    auto read = ReadSignals(*this, render);
    if (!read) return std::unexpected(read.error());
    got = std::move(read->first);
    if (HoldsInOrder(got, want)) return Ok();
    // The time left also bounds the long poll below, capped at 5000 ms: 12 s left asks for 5000,
    // 1.2 s left for 1200. The poll's cursor comes from the response just checked, so it continues
    // from that point in the record. Its result can be ignored because the next round fetches
    // everything anew.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // Returns at the next event or after the wait.
    (void)HttpCall("GET", TestUrl(fmt::format("/events?kind=signal&since={}&wait_ms={}", read->second,
                                              std::min<std::int64_t>(left.count(), 5000))));
  }
  std::string text;
  for (const auto& s : got) text += s + "; ";
  return Failf("signals so far: {}", text);
}

std::string CentralSim::ExecutablePath() {
  if (const char* env = std::getenv("KORVEL_CENTRAL_SIM"); env != nullptr && *env != '\0') return env;
  return KORVEL_CENTRAL_SIM_PATH;
}

Result<std::unique_ptr<CentralSim>> CentralSim::Start(CentralSimOptions options) {
  auto dir = MakeTempDir();
  if (!dir) return std::unexpected(dir.error());
  std::vector<std::string> args = {ExecutablePath(), "--listen", "127.0.0.1:0", "--state-dir", dir->string()};
  if (options.tls) args.push_back("--tls");
  if (!options.token_ttl.empty()) args.insert(args.end(), {"--token-ttl", options.token_ttl});
  if (!options.otp.empty()) args.insert(args.end(), {"--otp", options.otp});
  if (!options.otp_challenge_ttl.empty()) args.insert(args.end(), {"--otp-challenge-ttl", options.otp_challenge_ttl});
  if (!options.signing.empty()) args.insert(args.end(), {"--signing", options.signing});
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

  int pipe_fds[2];
  // Close-on-exec drops both pipe descriptors in the child, but the copy dup2 puts on descriptor 1
  // does not inherit the flag. Once the parent closes its write end, the child's exit therefore
  // shows up as end of file instead of a silent wait.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::FromErrno(errno, "fork"));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal will come. The changed parent
    // pid reveals that, and the child exits instead of lingering.
    if (::getppid() != parent) ::_exit(1);
    ::dup2(pipe_fds[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // From here on the object owns the child and the directory, so a failing return below stops the
  // process and removes the directory through the destructor.
  std::unique_ptr<CentralSim> sim(new CentralSim());
  sim->pid_ = pid;
  sim->tls_ = options.tls;
  sim->dir_ = *dir;

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(pipe_fds[0]);
      return Failf("korvel-central-sim printed no ready line within {} s", options.start_timeout.count());
    }
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A timed-out poll returns to the deadline check at the top of the loop, which reports the
    // failure.
    if (r <= 0) continue;
    char buf[256];
    ssize_t n = ::read(pipe_fds[0], buf, sizeof(buf));
    if (n <= 0) {
      ::close(pipe_fds[0]);
      return Fail("korvel-central-sim exited before it was ready (see its log above)");
    }
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  line = line.substr(0, line.find('\n'));
  if (!line.starts_with("ready ")) return Failf("unexpected first line from korvel-central-sim: {}", line);
  sim->url_ = line.substr(6);
  auto scheme_end = sim->url_.find("://");
  if (scheme_end == std::string::npos) return Failf("ready line without a URL: {}", line);
  sim->address_ = sim->url_.substr(scheme_end + 3);
  return sim;
}

// The child is stopped before its state directory is removed, so it is not using the files being
// deleted. The error_code overload reports a failed removal without throwing from the destructor.
CentralSim::~CentralSim() {
  (void)Stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

Result<> CentralSim::Stop() {
  if (pid_ <= 0) return Ok();
  pid_t pid = pid_;
  // Cleared before signalling, so a second call, such as the destructor's, returns Ok and cannot
  // signal an unrelated process that was given the same pid.
  pid_ = -1;
  ::kill(pid, SIGTERM);
  int status = 0;
  if (!WaitFor(pid, std::chrono::seconds(10), &status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return Fail("korvel-central-sim did not stop within 10 s of SIGTERM");
  }
  // Death by a signal fails here too, even if it came from SIGTERM itself: the child has to handle
  // the signal and exit with 0.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Failf("korvel-central-sim ended with wait status {}", status);
  }
  return Ok();
}

Result<std::string> CentralSim::AdminToken() const {
  int fd = ::open((dir_ / "admin.token").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open admin.token"));
  std::string content;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) content.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
  return content;
}

}  // namespace korvel::testing

/*
 * Runs the simulator as a child process and talks to it over a line-based TCP control connection.
 * Start forks and executes it with its standard output on a pipe, takes both addresses from the
 * first line printed there, then connects to the control port. Command and Must exchange one
 * request for one reply over that socket, so calls must follow one another. The child's pid and
 * the socket belong to the object, and the destructor or Kill releases both.
 */
#include "printer_sim_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace korvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads one line from fd before deadline.
Result<std::string> ReadLine(int fd, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Fail(ErrorCondition::kDeadlineExceeded, "no line from zel-printer-sim in time");
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
    char c = 0;
    // Reading one byte at a time leaves whatever follows the line break in the descriptor for the
    // next call.
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return Fail(ErrorCondition::kUnavailable, "zel-printer-sim closed its output");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

std::string Field(const std::string& line, const std::string& key) {
  const auto at = line.find(key + "=");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 1;
  // The value ends at the next space; with none, the huge count makes substr run to the end of the
  // line.
  return line.substr(start, line.find(' ', start) - start);
}

}  // namespace

Result<std::unique_ptr<PrinterSimProcess>> PrinterSimProcess::Start(std::chrono::seconds timeout,
                                                                    const std::string& listen) {
  std::unique_ptr<PrinterSimProcess> sim(new PrinterSimProcess());
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  const std::string store = sim->store_.str();
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::FromErrno(errno, "fork"));
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    const char* argv[] = {KORVEL_ZEL_PRINTER_SIM_PATH, "--store", store.c_str(), "--listen", listen.c_str(), nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  // Storing the pid ahead of the early returns below lets the destructor end and reap the child
  // when Start fails.
  sim->pid_ = pid;
  // The parent's write end is closed by now, so a child that dies early ends the read at once, not
  // at the deadline.
  auto line = ReadLine(out[0], Clock::now() + timeout);
  ::close(out[0]);
  if (!line) return Fail(line.error());
  sim->printer_ = Field(*line, "printer");
  sim->control_ = Field(*line, "control");
  const auto colon = sim->control_.rfind(':');
  if (sim->printer_.empty() || colon == std::string::npos) return Failf("unexpected ready line: {}", *line);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(sim->control_.substr(colon + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  sim->control_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(sim->control_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return Fail(Error::FromErrno(errno, "connect to the control port"));
  }
  return sim;
}

PrinterSimProcess::~PrinterSimProcess() {
  if (control_fd_ >= 0) ::close(control_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void PrinterSimProcess::Kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A reaped pid may be reused by the system, so the destructor must not signal it again.
    pid_ = -1;
  }
  if (control_fd_ >= 0) ::close(control_fd_);
  control_fd_ = -1;
}

Result<std::string> PrinterSimProcess::Command(const std::string& line) {
  const std::string text = line + "\n";
  // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
  // the test.
  if (::send(control_fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    return Fail(Error::FromErrno(errno, "send control line"));
  }
  return ReadLine(control_fd_, Clock::now() + std::chrono::seconds(60));
}

Result<std::string> PrinterSimProcess::Must(const std::string& line) {
  auto reply = Command(line);
  if (!reply) return reply;
  if (!reply->starts_with("ok")) return Failf("control \"{}\": {}", line, *reply);
  return reply;
}

}  // namespace korvel::testing

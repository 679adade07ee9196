// zel-printer-sim: a ZEL printer on TCP for tests, benchmarks and demos.
//
//   zel-printer-sim --store DIR [--listen 127.0.0.1:0] [--control 127.0.0.1:0]
//                   [--state Y-000000N]
//
// Prints "ready printer=HOST:PORT control=HOST:PORT" once both ports
// listen. The control port takes one command per line and answers one
// line ("ok ..." or "error: ..."):
//   ready | offline | interpreting N | error C | state TEXT (\r \n \xHH)
//   mode normal | fragments SIZE GAP_MS | toolong | late MS | silent | stall N | drop
//   hold on|off | refuse on|off | stats | prints
//   wait queries|cancels|prints|held|connections N TIMEOUT_MS
//   quit
// SIGINT or SIGTERM end it with status 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zel_printer_sim/printer_sim.h"

namespace {

// Returns the listening descriptor, or -1 when the colon is missing, the host is no dotted IPv4
// address, or bind or listen fails. bound is written only on success.
int ListenControl(const std::string& address, std::string& bound) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  bound = fmt::format("{}:{}", address.substr(0, colon), ntohs(addr.sin_port));
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string control = "127.0.0.1:0";
  std::string store;
  std::string state;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the argument after the option by advancing i, so the loop's own step lands on the next
    // option: with --store at i = 1 it returns argv[2] and the loop goes on at 3. Bad usage ends
    // with status 2, a failed start with 1.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zel-printer-sim: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--listen")
      listen = value();
    else if (arg == "--control")
      control = value();
    else if (arg == "--store")
      store = value();
    else if (arg == "--state")
      state = value();
    else {
      std::fprintf(stderr, "zel-printer-sim: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (store.empty()) {
    std::fprintf(stderr, "zel-printer-sim: --store DIR is required\n");
    return 2;
  }

  // Blocked, the two signals stay pending instead of ending the process, and poll sees them
  // through sfd. Threads inherit the mask, so none of them takes a signal either.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts
  ::signal(SIGPIPE, SIG_IGN);
  const int sfd = ::signalfd(-1, &signals, SFD_CLOEXEC);

  auto sim = korvel::zel_sim::PrinterSim::Start(listen, store);
  if (!sim) {
    std::fprintf(stderr, "zel-printer-sim: %s\n", sim.error().Text().c_str());
    return 1;
  }
  if (!state.empty()) {
    auto b = (*sim)->GetBehaviour();
    b.state = state;
    (*sim)->SetBehaviour(b);
  }
  std::string control_bound;
  const int cfd = ListenControl(control, control_bound);
  if (cfd < 0) {
    std::fprintf(stderr, "zel-printer-sim: cannot listen on control address %s\n", control.c_str());
    return 1;
  }
  std::printf("ready printer=%s control=%s\n", (*sim)->Address().c_str(), control_bound.c_str());
  // Piped stdout is buffered, so without the flush a caller waiting for this line would not see
  // it.
  std::fflush(stdout);

  std::map<int, std::string> clients;  // fd -> unfinished line
  bool quit = false;
  while (!quit) {
    // Rebuilt each round because clients come and go: index 0 is the signals, 1 the control port,
    // and clients start at 2.
    std::vector<pollfd> fds{{sfd, POLLIN, 0}, {cfd, POLLIN, 0}};
    for (const auto& [fd, pending] : clients) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      // Accepting before the reads below keeps descriptors unambiguous: a number closed in this
      // round cannot be handed out again before the next. The new client is first polled in the
      // next round.
      const int c = ::accept4(cfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) clients[c] = "";
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n <= 0) {
        ::close(fd);
        clients.erase(fd);
        continue;
      }
      std::string& pending = clients[fd];
      pending.append(buffer, static_cast<std::size_t>(n));
      // A read may end inside a line or hold several: "sta" followed by "ts\nprints\n" answers
      // stats, then prints, and leaves pending empty.
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string reply;
        if (line == "quit") {
          reply = "ok";
          // Lines already buffered and clients ready in this round are still answered before the
          // outer loop ends.
          quit = true;
        } else {
          // Runs on this one thread, so a wait command holds up other clients and the signals
          // until it returns.
          reply = korvel::zel_sim::HandleControlLine(**sim, line);
        }
        reply += "\n";
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
  }
  for (const auto& [fd, pending] : clients) ::close(fd);
  ::close(cfd);
  (*sim)->Stop();
  return 0;
}

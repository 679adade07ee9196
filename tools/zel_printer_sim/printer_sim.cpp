/*
 * Simulates the printer with one accepting thread and one thread per connection, which share the
 * settings, counters and print list under mu_. The acceptor numbers each connection, and its
 * thread reads until the first two bytes show a state query, a cancel or a print. Decide then
 * turns accept order into print numbers, and a print's bytes are collected until the client closes
 * and stored as a file. Each change of a counter or setting signals changed_, which wakes held
 * prints, connections awaiting their turn and callers of WaitFor. Control lines are translated
 * into calls of the same public methods.
 */
#include "zel_printer_sim/printer_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace korvel::zel_sim {
namespace {

// Longest time a loop blocks before it looks at its stop token again, as poll itself cannot be
// woken by one.
constexpr std::chrono::milliseconds kTick{20};

// Waits up to d for fd to become readable; false when stop came first.
bool WaitReadable(int fd, std::chrono::milliseconds d, const std::stop_token& stop) {
  pollfd pfd{fd, POLLIN, 0};
  // A hangup or socket error also makes poll return above 0; the caller's recv or accept then
  // finds out which it was.
  return ::poll(&pfd, 1, static_cast<int>(d.count())) > 0 && !stop.stop_requested();
}

// The mutex and condition variable are local and nobody notifies them; they serve to let the stop
// token cut the sleep short. The constant false predicate keeps a spurious wakeup from ending it
// early.
bool SleepUnlessStopped(std::chrono::milliseconds d, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// send may take only part of the data, so it goes on from what was taken. A client that has gone
// ends the sending quietly, and MSG_NOSIGNAL turns the broken pipe into an error instead of a
// signal.
void SendAll(int fd, std::string_view data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

Result<std::unique_ptr<PrinterSim>> PrinterSim::Start(const std::string& address, std::filesystem::path store_dir) {
  std::unique_ptr<PrinterSim> sim(new PrinterSim());
  const auto colon = address.rfind(':');
  if (colon == std::string::npos)
    return Failf(ErrorCondition::kInvalidInput, "listen address {}: missing port", address);
  sim->host_ = address.substr(0, colon);
  try {
    sim->port_ = std::stoi(address.substr(colon + 1));
  } catch (const std::exception&) {
    return Failf(ErrorCondition::kInvalidInput, "listen address {}: bad port", address);
  }
  std::error_code ec;
  std::filesystem::create_directories(store_dir, ec);
  if (ec) return Failf("create {}: {}", store_dir.string(), ec.message());
  sim->store_dir_ = std::move(store_dir);
  // Must come before the acceptor starts, so that a bad address or busy port is reported to the
  // caller. On failure the destructor's Stop finds no thread and no socket to end.
  if (auto listening = sim->Listen(); !listening) return Fail(listening.error());
  // The raw pointer stays valid when the unique_ptr is moved to the caller, and Stop joins the
  // thread before the object goes.
  sim->acceptor_ = std::jthread([s = sim.get()](std::stop_token stop) { s->AcceptLoop(stop); });
  return sim;
}

PrinterSim::~PrinterSim() { Stop(); }

std::string PrinterSim::Address() const { return fmt::format("{}:{}", host_, port_); }

// Used by Start and again by SetRefuse. It takes mu_ itself, so a caller must not hold it.
Result<> PrinterSim::Listen() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return Failf(ErrorCondition::kInvalidInput, "listen address {}: not an IPv4 address", host_);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
    // close may overwrite errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err, "listen " + Address()));
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::lock_guard lock(mu_);
  // Port 0 is replaced by the port the kernel chose, which is why a later reopening binds the same
  // port.
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  return Ok();
}

Result<> PrinterSim::SetRefuse(bool refuse) {
  {
    std::lock_guard lock(mu_);
    // A repeated request changes nothing; otherwise a second "off" would open another socket and
    // lose the first.
    if (refuse == refuse_) return Ok();
    refuse_ = refuse;
    if (refuse) {
      // shutdown stops the listening at once, also for a poll under way.
      ::shutdown(listen_fd_, SHUT_RDWR);
      ::close(listen_fd_);
      listen_fd_ = -1;
      return Ok();
    }
  }
  return Listen();
}

void PrinterSim::SetBehaviour(Behaviour behaviour) {
  std::lock_guard lock(mu_);
  behaviour_ = std::move(behaviour);
  changed_.notify_all();  // held prints may go on
}

Behaviour PrinterSim::GetBehaviour() const {
  std::lock_guard lock(mu_);
  return behaviour_;
}

Stats PrinterSim::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

std::vector<std::filesystem::path> PrinterSim::Prints() const {
  std::lock_guard lock(mu_);
  std::vector<std::filesystem::path> prints;
  prints.reserve(prints_.size());
  for (const auto& [number, path] : prints_) prints.push_back(path);
  return prints;
}

// pred runs with mu_ held, so it must look only at the Stats it is given; calling a method such as
// GetStats from it would deadlock.
bool PrinterSim::WaitFor(const std::function<bool(const Stats&)>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return pred(stats_); });
}

// May be called again, as the destructor does: the second call finds no thread, no connection and
// no descriptor. The acceptor is joined first so that no connection is added after the list is
// taken.
void PrinterSim::Stop() {
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    acceptor_.join();
  }
  // The list is emptied outside both locks because connection threads need mu_ to finish, and
  // joining them while holding it could wait for ever.
  std::list<Connection> connections;
  {
    std::lock_guard lock(conn_mu_);
    connections.swap(connections_);
  }
  connections.clear();  // requests stop and joins each
  std::lock_guard lock(mu_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void PrinterSim::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    int fd = -1;
    {
      std::lock_guard lock(mu_);
      fd = listen_fd_;
    }
    if (fd < 0) {
      SleepUnlessStopped(kTick, stop);
      continue;
    }
    // Polling happens without mu_, so SetRefuse can close the socket in the meantime; the check
    // under the lock below covers that.
    if (!WaitReadable(fd, kTick, stop)) continue;
    std::lock_guard lock(mu_);
    if (listen_fd_ != fd) continue;  // closed by SetRefuse meanwhile
    // The listening socket is non-blocking, so a client that left after the poll cannot block this
    // call while mu_ is held. The accepted socket does block, which SendAll relies on.
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    ++stats_.connections;
    const std::uint64_t seq = ++accepted_;
    changed_.notify_all();
    std::lock_guard conn_lock(conn_mu_);
    // Finished connection threads are joined here, on the next accept.
    connections_.remove_if([](const Connection& c) { return c.done->load(); });
    // The flag is shared because the thread sets it while the list entry is read by the acceptor.
    // It is set after Serve returns, when the thread needs no lock any more, so joining it under
    // mu_ is quick.
    auto done = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back(Connection{done, std::jthread([this, conn, seq, done](std::stop_token s) {
                                        Serve(conn, seq, s);
                                        done->store(true);
                                      })});
  }
}

// Works on a copy of the settings and without mu_, so a slow answer does not hold up other
// connections.
void PrinterSim::Answer(int fd, const Behaviour& b, std::stop_token stop) {
  switch (b.mode) {
    case AnswerMode::kNormal: SendAll(fd, b.state); break;
    case AnswerMode::kFragments:
      // A state of "Y-000000N" with size 3 goes out as "Y-0", "000", "00N" with two gaps. The
      // minimum of 1 keeps a size of 0 from looping for ever.
      for (std::size_t i = 0; i < b.state.size(); i += std::max<std::size_t>(1, b.fragment_size)) {
        if (i > 0 && !SleepUnlessStopped(b.fragment_gap, stop)) return;
        SendAll(fd, std::string_view(b.state).substr(i, std::max<std::size_t>(1, b.fragment_size)));
      }
      break;
    case AnswerMode::kTooLong: SendAll(fd, b.state + "X"); break;
    case AnswerMode::kLate:
      if (SleepUnlessStopped(b.delay, stop)) SendAll(fd, b.state);
      break;
    case AnswerMode::kSilent: break;
    case AnswerMode::kStall:
      SendAll(fd, std::string_view(b.state).substr(0, std::min(b.stall_after, b.state.size())));
      break;
    case AnswerMode::kDrop: break;
  }
}

void PrinterSim::Serve(int fd, std::uint64_t seq, std::stop_token stop) {
  std::string data;
  bool is_print = false;
  bool decided = false;
  std::uint64_t number = 0;
  char buffer[65536];
  for (;;) {
    if (stop.stop_requested()) break;
    if (!WaitReadable(fd, kTick, stop)) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The end of the connection marks the end of a print; a receive error is treated the same, so
    // what arrived before it is stored. A stop leaves the loop above instead and stores nothing.
    if (n <= 0) {
      // Reached undecided when fewer than two bytes came: one byte counts as a print, none does
      // not. Either way the connection must be recorded, or later ones would wait for it.
      if (!decided) number = Decide(seq, !data.empty(), stop);
      decided = true;
      if (number != 0) StorePrint(number, data);
      break;
    }
    data.append(buffer, static_cast<std::size_t>(n));
    // One byte cannot yet tell a command from a print. Once it is a print, later bytes are only
    // collected.
    if (is_print || data.size() < 2) continue;
    // The buffer must hold exactly these two bytes; with more behind them it is taken as a print.
    // It is cleared afterwards so that one connection can send several commands.
    if (data == "\x1bs") {
      data.clear();
      if (!decided) Decide(seq, false, stop);
      decided = true;
      Behaviour b;
      {
        std::lock_guard lock(mu_);
        ++stats_.status_queries;
        // Copied in the same locked step as the count, so a waiter that sees the query counted may
        // change the settings without altering this answer.
        b = behaviour_;
        changed_.notify_all();
      }
      if (b.mode == AnswerMode::kDrop) break;
      Answer(fd, b, stop);
    } else if (data == "\x1bt") {
      data.clear();
      if (!decided) Decide(seq, false, stop);
      decided = true;
      std::lock_guard lock(mu_);
      ++stats_.total_cancels;
      changed_.notify_all();
    } else {
      is_print = true;
      // Numbered before Hold, so a held print keeps its place and later connections need not wait
      // for it.
      if (!decided) number = Decide(seq, true, stop);
      decided = true;
      Hold(stop);
    }
  }
  ::close(fd);
}

void PrinterSim::Hold(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!behaviour_.hold_prints) return;
  ++stats_.held_prints;
  changed_.notify_all();
  changed_.wait(lock, stop, [&] { return !behaviour_.hold_prints; });
}

// decided_upto_ is the highest number up to which every connection is decided; a connection waits
// until its predecessor is covered. Print numbers start at 1, leaving 0 for connections that are
// no print.
std::uint64_t PrinterSim::Decide(std::uint64_t seq, bool is_print, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // A connection accepted earlier whose client went silent must not hold
  // the others for ever: after a while this one goes ahead out of turn.
  changed_.wait_for(lock, stop, std::chrono::seconds(2), [&] { return decided_upto_ + 1 >= seq; });
  const std::uint64_t number = is_print ? next_print_++ : 0;
  decided_ahead_.insert(seq);
  // If 3 went ahead while 1 and 2 were silent, the set holds 3 and decided_upto_ stays 0. Deciding
  // 1 moves it to 1, and deciding 2 moves it to 2 and then over the waiting 3.
  while (!decided_ahead_.empty() && *decided_ahead_.begin() <= decided_upto_ + 1) {
    decided_upto_ = std::max(decided_upto_, *decided_ahead_.begin());
    decided_ahead_.erase(decided_ahead_.begin());
  }
  changed_.notify_all();
  return number;
}

void PrinterSim::StorePrint(std::uint64_t number, const std::string& data) {
  // Locked only after the file is written, so disk work does not block the other connections.
  std::unique_lock lock(mu_, std::defer_lock);
  const auto path = store_dir_ / fmt::format("print-{:04}.bin", number);
  const auto temp = path.string() + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  // The stream is closed by now, so the final name appears with the whole content. The count
  // follows the rename: whoever waits for a print finds its file in place.
  std::filesystem::rename(temp, path);
  lock.lock();
  ++stats_.prints;
  prints_.emplace(number, path);
  changed_.notify_all();
}

std::string HandleControlLine(PrinterSim& sim, const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  // Commands change a copy of the current settings, so what they don't mention is kept: "ready"
  // resets the state but leaves the mode and hold as they were.
  Behaviour b = sim.GetBehaviour();
  const auto set = [&](Behaviour next) {
    sim.SetBehaviour(std::move(next));
    return std::string("ok");
  };
  if (command == "ready") {
    b.state = "Y-000000N";
    return set(b);
  }
  if (command == "offline") {
    b.state = "N-000000N";
    return set(b);
  }
  if (command == "interpreting") {
    long labels = 0;
    in >> labels;
    // The count must fit six digits to keep the state at nine characters: 12 gives "Y-000012Y",
    // and 1000003 wraps to "Y-000003Y".
    b.state = fmt::format("Y-{:06}Y", labels % 1000000);
    return set(b);
  }
  if (command == "error") {
    std::string c;
    in >> c;
    if (c.size() != 1) return "error: error takes one status character";
    // The status character takes the place of the dash: "error 3" gives "Y3000000N".
    b.state = "Y" + c + "000000N";
    return set(b);
  }
  if (command == "state") {
    // The rest of the line, with \r, \n and \xHH escapes.
    std::string raw;
    std::getline(in, raw);
    // Only the separating space goes; further spaces belong to the state.
    if (!raw.empty() && raw.front() == ' ') raw.erase(0, 1);
    std::string state;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) {
        const char e = raw[++i];
        if (e == 'r')
          state += '\r';
        else if (e == 'n')
          state += '\n';
        else if (e == 'x' && i + 2 < raw.size()) {
          // For \x41 this takes "41" and adds 'A'. With fewer than two characters left the x
          // stands for itself, as does any other escaped character.
          state += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else
          state += e;
      } else {
        state += raw[i];
      }
    }
    b.state = state;
    return set(b);
  }
  if (command == "mode") {
    std::string mode;
    in >> mode;
    if (mode == "normal")
      b.mode = AnswerMode::kNormal;
    else if (mode == "fragments") {
      // Missing numbers leave these defaults in place: "mode fragments 5" means size 5 and a gap
      // of 20 ms.
      long size = 3, gap = 20;
      in >> size >> gap;
      b.mode = AnswerMode::kFragments;
      b.fragment_size = static_cast<std::size_t>(std::max(1L, size));
      b.fragment_gap = std::chrono::milliseconds(std::max(0L, gap));
    } else if (mode == "toolong")
      b.mode = AnswerMode::kTooLong;
    else if (mode == "late") {
      long ms = 0;
      in >> ms;
      b.mode = AnswerMode::kLate;
      b.delay = std::chrono::milliseconds(std::max(0L, ms));
    } else if (mode == "silent")
      b.mode = AnswerMode::kSilent;
    else if (mode == "stall") {
      long after = 4;
      in >> after;
      b.mode = AnswerMode::kStall;
      b.stall_after = static_cast<std::size_t>(std::max(0L, after));
    } else if (mode == "drop")
      b.mode = AnswerMode::kDrop;
    else
      return "error: unknown mode " + mode;
    return set(b);
  }
  if (command == "hold") {
    std::string on;
    in >> on;
    // Any word but "on", or none, switches it off; SetBehaviour then wakes the held prints.
    b.hold_prints = on == "on";
    return set(b);
  }
  if (command == "refuse") {
    std::string on;
    in >> on;
    auto result = sim.SetRefuse(on == "on");
    return result ? "ok" : "error: " + result.error().Text();
  }
  if (command == "stats") {
    const Stats s = sim.GetStats();
    return fmt::format("ok connections={} queries={} cancels={} prints={} held={}", s.connections, s.status_queries,
                       s.total_cancels, s.prints, s.held_prints);
  }
  if (command == "prints") {
    std::string reply = "ok";
    for (const auto& path : sim.Prints()) reply += " " + path.string();
    return reply;
  }
  if (command == "wait") {
    // wait queries|cancels|prints|held|connections N TIMEOUT_MS
    std::string what;
    std::uint64_t n = 0;
    long ms = 0;
    in >> what >> n >> ms;
    // Counts run from the start of the simulator, so a wait for a number already reached returns
    // at once. Any name not listed here counts connections.
    const auto field = [what](const Stats& s) -> std::uint64_t {
      if (what == "queries") return s.status_queries;
      if (what == "cancels") return s.total_cancels;
      if (what == "prints") return s.prints;
      if (what == "held") return s.held_prints;
      return s.connections;
    };
    const bool met = sim.WaitFor([&](const Stats& s) { return field(s) >= n; }, std::chrono::milliseconds(ms));
    return met ? "ok" : "error: timeout";
  }
  return "error: unknown command " + command;
}

}  // namespace korvel::zel_sim

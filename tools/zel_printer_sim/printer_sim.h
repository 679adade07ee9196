// zel-printer-sim: a ZEL printer on TCP for tests and benchmarks. It
// answers the state query (ESC s) with a configurable nine-character
// state, counts total cancels (ESC t), and stores every other connection's
// bytes as one print data file. Its answer can be made to misbehave: in
// fragments, too long, late, not at all, cut off mid-answer, or the
// connection dropped; it can refuse connections altogether, or hold a
// print half-received. One thread
// accepts and one thread serves each connection; every method is
// thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace korvel::zel_sim {

enum class AnswerMode {
  kNormal,     // the state in one write
  kFragments,  // the state in pieces of fragment_size, fragment_gap apart
  kTooLong,    // the state and one byte more, in one write
  kLate,       // the state after delay
  kSilent,     // nothing; the connection stays open
  kStall,      // the first stall_after bytes, then nothing
  kDrop,       // the connection closed without an answer
};

struct Behaviour {
  std::string state = "Y-000000N";
  AnswerMode mode = AnswerMode::kNormal;
  std::size_t fragment_size = 3;
  std::chrono::milliseconds fragment_gap{20};
  std::chrono::milliseconds delay{0};
  std::size_t stall_after = 4;
  // A print connection stops reading after its first bytes and holds the
  // rest in the network's buffers until this is switched off again, so
  // that a client's send of a large print is under way for as long as a
  // test needs it to be.
  bool hold_prints = false;
};

struct Stats {
  std::uint64_t connections = 0;
  std::uint64_t status_queries = 0;
  std::uint64_t total_cancels = 0;
  std::uint64_t prints = 0;
  std::uint64_t held_prints = 0;  // print connections that have been held
};

class PrinterSim {
 public:
  // Listens on address ("127.0.0.1:0" picks a free port) and stores print
  // data files in store_dir (created if missing).
  static Result<std::unique_ptr<PrinterSim>> Start(const std::string& address, std::filesystem::path store_dir);
  ~PrinterSim();
  PrinterSim(const PrinterSim&) = delete;
  PrinterSim& operator=(const PrinterSim&) = delete;

  // "127.0.0.1:PORT"
  std::string Address() const;
  int Port() const { return port_; }

  void SetBehaviour(Behaviour behaviour);
  Behaviour GetBehaviour() const;
  // Closes the listening socket (connects are refused) or opens it again
  // on the same port.
  Result<> SetRefuse(bool refuse);

  Stats GetStats() const;
  // The stored print data files in the order their connections were
  // accepted (a print that took longer to arrive keeps its place).
  std::vector<std::filesystem::path> Prints() const;
  // Waits until pred(stats) holds or timeout passes; returns whether it held.
  bool WaitFor(const std::function<bool(const Stats&)>& pred, std::chrono::milliseconds timeout) const;

  void Stop();

 private:
  PrinterSim() = default;
  Result<> Listen();
  void AcceptLoop(std::stop_token stop);
  void Serve(int fd, std::uint64_t seq, std::stop_token stop);
  void Answer(int fd, const Behaviour& b, std::stop_token stop);
  // Returns at once unless prints are held; then waits until they are no
  // longer held or stop.
  void Hold(std::stop_token stop);
  // Records what connection seq turned out to be, once every connection
  // accepted before it has done so, and returns its print number (0 when it
  // is no print).
  std::uint64_t Decide(std::uint64_t seq, bool is_print, std::stop_token stop);
  void StorePrint(std::uint64_t number, const std::string& data);

  std::string host_;
  int port_ = 0;
  std::filesystem::path store_dir_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;
  Behaviour behaviour_;
  Stats stats_;
  std::map<std::uint64_t, std::filesystem::path> prints_;  // by print number
  std::uint64_t next_print_ = 1;
  // Connections are numbered on accept; prints are numbered in that order,
  // not in the order their threads happen to read, so that files keep the
  // order in which a client sent them.
  std::uint64_t accepted_ = 0;
  std::uint64_t decided_upto_ = 0;
  std::set<std::uint64_t> decided_ahead_;
  int listen_fd_ = -1;
  bool refuse_ = false;
  struct Connection {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex conn_mu_;
  std::list<Connection> connections_;
  std::jthread acceptor_;
};

// Parses one control line and applies it; the reply is the line to send
// back ("ok ..." or "error ...").
std::string HandleControlLine(PrinterSim& sim, const std::string& line);

}  // namespace korvel::zel_sim

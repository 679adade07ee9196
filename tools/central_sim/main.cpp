// korvel-central-sim: the Korvel Central test double. See Usage().
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "central_sim/broker_process.h"
#include "central_sim/broker_supervisor.h"
#include "central_sim/central.h"
#include "central_sim/central_link.h"
#include "central_sim/log.h"
#include "central_sim/options.h"
#include "central_sim/server.h"

namespace korvel::central_sim {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Creates or truncates the file and succeeds only when the whole content was written. The mode
// given to open applies just to a new file and is narrowed by the umask, so fchmod sets it again
// on the open descriptor; a file left by an earlier run gets the same mode.
Result<> WriteSecretFile(const fs::path& path, const std::string& content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path.string()));
  ::fchmod(fd, mode);
  // A short write counts as a failure; the rest is not retried.
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // The close stands left of the &&, so the descriptor is closed even after a failed write.
  ok = (::close(fd) == 0) && ok;
  if (!ok) return Failf("write {}", path.string());
  return Ok();
}

// Builds the parts in the order they depend on each other, runs the io_context until stop is
// called, then takes them down in a fixed order. A failure during setup returns 1 at once. Later
// failures go through stop(1), which sets the exit code that is returned at the end.
int Run(const Options& options) {
  ::signal(SIGPIPE, SIG_IGN);
  fs::path dir = options.state_dir;
  std::error_code ec;
  // Only a directory made here is narrowed to 0700; one that exists already keeps its mode.
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      LogError("Cannot create the state directory", {{"dir", dir.string()}, {"error", ec.message()}});
      return 1;
    }
    ::chmod(dir.c_str(), 0700);
  }

  auto authority = TokenAuthority::Create(options.signing);
  if (!authority) {
    LogError("Cannot create the signing keys", {{"error", authority.error().Text()}});
    return 1;
  }
  // The bench password stays empty unless the account was asked for. The same accounts go to the
  // broker, the relay configuration, the link and the supervisor, so all of them agree on the
  // passwords.
  BrokerProcess::Accounts accounts{RandomHex(16), RandomHex(16), options.bench_account ? RandomHex(16) : ""};
  if (options.bench_account) {
    if (auto r = WriteSecretFile(dir / "bench.password", accounts.bench_password + "\n", 0600); !r) {
      LogError("Cannot write bench.password", {{"error", r.error().Text()}});
      return 1;
    }
  }
  auto broker = BrokerProcess::Start(dir, options.mosquitto, accounts);
  if (!broker) {
    LogError("Cannot start the broker", {{"error", broker.error().Text()}});
    return 1;
  }
  // Read here because the broker is moved into the supervisor further down.
  const uint16_t broker_port = (*broker)->Port();

  ServerConfig config;
  config.host = options.listen_host;
  config.port = options.listen_port;
  config.max_body = options.max_body;
  config.max_mqtt_packet = options.max_packet;
  config.broker_port = broker_port;
  config.relay_password = accounts.relay_password;
  if (options.tls) {
    std::vector<std::string> ips = {"127.0.0.1", "::1"};
    std::vector<std::string> names = {"localhost"};
    if (options.listen_host != "127.0.0.1" && options.listen_host != "::1") {
      bool is_ip = options.listen_host.find_first_not_of("0123456789.:abcdefABCDEF") == std::string::npos;
      (is_ip ? ips : names).push_back(options.listen_host);
    }
    auto material = GenerateTlsMaterial(names, ips);
    if (!material) {
      LogError("Cannot create the test CA", {{"error", material.error().Text()}});
      return 1;
    }
    // Has to come before the material is moved into the configuration.
    if (auto r = WriteSecretFile(dir / "ca.pem", material->ca_pem, 0644); !r) {
      LogError("Cannot write ca.pem", {{"error", r.error().Text()}});
      return 1;
    }
    config.tls = std::move(*material);
  }

  // Declared before io and the server so that it is destroyed after them on an early return, since
  // the server is given a reference to it.
  std::unique_ptr<Central> central;
  auto io = std::make_unique<asio::io_context>(options.threads);
  auto server = Server::Create(*io, config);
  if (!server) {
    LogError("Cannot listen", {{"error", server.error().Text()}});
    return 1;
  }
  std::string host =
      options.listen_host.find(':') != std::string::npos ? "[" + options.listen_host + "]" : options.listen_host;
  std::string scheme = options.tls ? "https" : "http";
  // The port comes from the server, not from the options. Central needs this origin, so the server
  // is created before Central and started only after it.
  std::string origin = scheme + "://" + host + ":" + std::to_string((*server)->Port());

  CentralOptions central_options;
  central_options.token_ttl = options.token_ttl;
  central_options.otp_code = options.otp;
  central_options.otp_challenge_ttl = options.otp_challenge_ttl;
  central_options.default_origin = origin;
  central_options.scheme = scheme;
  central_options.framing = options.framing;
  central = std::make_unique<Central>(central_options, std::move(*authority));

  auto admin = central->BootstrapAdmin("admin", "admin@central.test");
  if (!admin) {
    LogError("Cannot issue the admin token", {{"error", admin.error().Text()}});
    return 1;
  }
  if (auto r = WriteSecretFile(dir / "admin.token", *admin + "\n", 0600); !r) {
    LogError("Cannot write admin.token", {{"error", r.error().Text()}});
    return 1;
  }

  auto link = std::make_unique<CentralLink>(*io, *central, broker_port, accounts.central_password);
  // Central gets a plain pointer, which is cleared after the loop and before the link is
  // destroyed.
  central->SetPublisher(link.get());

  // Atomic because handlers may call stop on any of the threads that run the loop.
  std::atomic<int> exit_code{0};
  auto stop = [&](int code) {
    // A zero code leaves the value alone, so a signal that arrives after a failure does not turn
    // the result back into success.
    if (code != 0) exit_code = code;
    (*server)->Stop();
    link->Stop();
    // Let the link say goodbye before the loop ends.
    asio::post(*io, [&] { io->stop(); });
  };
  // Declared ahead of on_lost, which refers to it, and filled before link->Start, which is the
  // first to hand on_lost out.
  std::unique_ptr<BrokerSupervisor> supervisor;
  auto on_lost = [&](const Error& lost) {
    // The link breaks when a restart kills the broker; that loss is awaited.
    if (supervisor->Restarting()) return;
    LogError("Central's broker link was lost", {{"error", lost.Text()}});
    stop(1);
  };
  // The supervisor takes over the broker and gets two callbacks. One restarts the link with the
  // same on_lost handler; the other posts stop to the loop instead of running it on the calling
  // thread.
  supervisor = std::make_unique<BrokerSupervisor>(
      *central, std::move(*broker), dir, options.mosquitto, accounts,
      [&](std::function<void(Result<>)> done) { link->Restart(std::move(done), on_lost); },
      [&](const Error&) { asio::post(*io, [&] { stop(1); }); });
  central->SetBrokerControl(supervisor.get());
  (*server)->Start(*central);

  auto signals = std::make_unique<asio::signal_set>(*io, SIGINT, SIGTERM);
  signals->async_wait([&](const boost::system::error_code& error, int signal) {
    if (error) return;
    LogInfo("Stopping", {{"signal", std::to_string(signal)}});
    stop(0);
  });
  auto children = std::make_unique<asio::signal_set>(*io, SIGCHLD);
  // An async_wait reports one signal only, so the function calls itself to wait again after each
  // SIGCHLD that was not an unexpected broker exit. It captures itself by reference and must
  // outlive the handlers, which is why it is a local of Run.
  std::function<void()> watch_children = [&] {
    children->async_wait([&](const boost::system::error_code& error, int) {
      if (error) return;
      int status = 0;
      if (supervisor->DiedUnexpectedly(&status)) {
        LogError("The broker exited unexpectedly", {{"status", std::to_string(status)}});
        stop(1);
        return;
      }
      watch_children();
    });
  };
  watch_children();
  link->Start(
      [&, url = origin](Result<> ready) {
        if (!ready) {
          LogError("Central's broker link failed", {{"error", ready.error().Text()}});
          stop(1);
          return;
        }
        LogInfo("Central ready", {{"url", url}, {"broker_port", std::to_string(broker_port)}});
        // Printed only when the link is up, so a process waiting for this line can start using the
        // URL. The flush matters because standard output is block-buffered when it is a pipe.
        std::printf("ready %s\n", url.c_str());
        std::fflush(stdout);
      },
      on_lost);

  {
    // The current thread runs the loop too, hence the start at 1: four threads mean three jthreads
    // and this one. The jthreads join at the end of the block, so no handler runs during the
    // teardown below.
    std::vector<std::jthread> threads;
    for (int i = 1; i < options.threads; ++i) threads.emplace_back([&] { io->run(); });
    io->run();
  }
  // Central outlives the link and the supervisor, so its pointers to them are cleared first.
  central->SetPublisher(nullptr);
  central->SetBrokerControl(nullptr);
  // A restart under way ends before what its callbacks reach goes.
  supervisor->Stop();
  // Everything bound to the io_context goes before it; handlers still
  // queued in it release their sessions when it is destroyed.
  signals.reset();
  children.reset();
  link.reset();
  server->reset();
  io.reset();
  // Reset after the link and io, because their callbacks and queued handlers refer to it.
  supervisor.reset();
  LogInfo("Stopped", {});
  return exit_code.load();
}

}  // namespace
}  // namespace korvel::central_sim

int main(int argc, char** argv) {
  using namespace korvel::central_sim;
  std::vector<std::string> args(argv + 1, argv + argc);
  // A bad command line exits with 2 and prints the usage on standard error, which sets it apart
  // from a failure in Run (1). Asked-for help goes to standard output and exits with 0.
  auto options = ParseOptions(args);
  if (!options) {
    std::fprintf(stderr, "Error: %s\n\n%s", options.error().Text().c_str(), Usage().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  return Run(*options);
}

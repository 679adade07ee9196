#include "messaging/announcements.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "messaging/adapter_support.h"
#include "messaging/topics.h"

namespace korvel::messaging {

namespace {

std::optional<std::string> ConnectTopic(const std::optional<domain::Identity>& identity) {
  if (!identity) return std::nullopt;
  Result<std::string> topic = Fail(ErrorCondition::kInvalidInput, "no role");
  if (identity->IsController()) {
    topic = MakeSigCtrConTopic(identity->app, identity->subject);
  } else if (identity->IsKorvel()) {
    topic = MakeSigKvlConTopic(identity->subject);
  }
  if (!topic) return std::nullopt;
  return std::move(*topic);
}

}  // namespace

void SignalConnectStatus(MessageClient& client, const ConnectStatus& status, const logging::Logger& logger) {
  auto topic = ConnectTopic(client.Identity());
  if (!topic) return;
  std::string body = MarshalConnectSignal(ConnectSignal{status});
  if (auto sent = client.Publish(*topic, std::move(body), internal::kRetain, internal::kQoS); !sent) {
    logger.Error(
        status == kConnectStatusConnected ? "Failed to publish connect signal" : "Failed to publish disconnect signal",
        logging::Err(sent.error()));
  }
  logger.Info(fmt::format("Connect signal: {}", status));
}

Result<ClientHook> NewOnConnectedHandler(std::chrono::milliseconds delay, const logging::LoggerFactory* logging) {
  if (logging == nullptr) return Fail(ErrorCondition::kInvalidInput, "logger factory nil");
  return ClientHook(
      [delay, logger = logging->NewNamedLogger("sig_con_bus")](MessageClient& client, std::stop_token stop) {
        if (delay > std::chrono::milliseconds::zero()) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          wake.wait_for(lock, stop, delay, [] { return false; });
        }
        if (stop.stop_requested()) return;
        SignalConnectStatus(client, kConnectStatusConnected, logger);
      });
}

Result<ClientHook> NewOnDisconnectingHandler(const logging::LoggerFactory* logging) {
  if (logging == nullptr) return Fail(ErrorCondition::kInvalidInput, "logger factory nil");
  return ClientHook([logger = logging->NewNamedLogger("sig_con_bus")](MessageClient& client, std::stop_token) {
    SignalConnectStatus(client, kConnectStatusDisconnecting, logger);
  });
}

}  // namespace korvel::messaging

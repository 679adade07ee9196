// Central's own MQTT 5 connection to its private broker (account
// "central"): subscribes to every signal topic, hands each message to
// Central, and publishes Central's jobs and forwards with QoS 1 while
// honouring the broker's receive maximum. Runs on its own strand of the
// server's io_context; every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "central_sim/central.h"
#include "core/error.h"

namespace boost::asio {
class io_context;
}

namespace korvel::central_sim {

class CentralLink final : public Publisher {
 public:
  CentralLink(boost::asio::io_context& io, Central& central, uint16_t broker_port, std::string password);
  ~CentralLink() override;

  // Connects, subscribes and then calls on_ready (with an error when that
  // failed). on_lost is called when an established link breaks.
  void Start(std::function<void(Result<>)> on_ready, std::function<void(const Error&)> on_lost);
  // Drops the current connection quietly (its loss is not reported) and
  // starts a new one, as Start: after the broker was restarted. What was
  // waiting to be published on the old connection is dropped with it.
  void Restart(std::function<void(Result<>)> on_ready, std::function<void(const Error&)> on_lost);
  void Stop();

  bool Publish(std::string topic, std::string payload, uint8_t qos, bool retain) override;

 private:
  class Impl;
  std::shared_ptr<Impl> Current() const;

  boost::asio::io_context& io_;
  Central& central_;
  const uint16_t broker_port_;
  const std::string password_;
  mutable std::mutex mutex_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace korvel::central_sim

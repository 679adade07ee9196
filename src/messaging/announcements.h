// The connect and disconnect announcements: hooks for the messaging client
// that publish {"status":"connected"} on every connection and
// {"status":"disconnecting"} before an orderly disconnect, retained at
// QoS 1, on the agent's or the controller's connect topic. Failures are
// logged, never returned. The hooks may run on any thread.
#pragma once

#include <chrono>

#include "core/error.h"
#include "logging/logger_factory.h"
#include "messaging/message_client.h"
#include "messaging/records.h"

namespace korvel::messaging {

// A connected hook that waits delay (ending early, without announcing, when
// its stop token is stopped) and then announces the connection. It runs on
// the thread the client gives it. "logger factory nil" for an absent
// factory.
Result<ClientHook> NewOnConnectedHandler(std::chrono::milliseconds delay, const logging::LoggerFactory* logging);
// A disconnecting hook that announces the disconnect on the calling thread.
Result<ClientHook> NewOnDisconnectingHandler(const logging::LoggerFactory* logging);

// Publishes the announcement on the connect topic of the client's identity:
// "sig/ctr/con/<app>/<subject>" for a controller, "sig/kvl/con/<subject>"
// for an agent; nothing for no identity, another role or a bad subject.
void SignalConnectStatus(MessageClient& client, const ConnectStatus& status, const logging::Logger& logger);

}  // namespace korvel::messaging

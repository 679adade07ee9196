/*
 * Converts the device status record to JSON and to a log group, decodes it from a bus payload, and
 * encodes the connect signal. Decoding borrows the domain's status signal and its validity rule,
 * then moves the strings out only once that rule has passed. DvcSubscriber fills in korvel
 * afterwards from the topic.
 */
#include "messaging/records.h"

#include "domain/device_json.h"

namespace korvel::messaging {

nlohmann::ordered_json ToJson(const KorvelDevice& device) {
  nlohmann::ordered_json out;
  out["device"] = device.device;
  out["status"] = device.status;
  if (!device.status_text.empty()) out["status_text"] = device.status_text;
  out["korvel"] = device.korvel;
  return out;
}

Result<KorvelDevice> UnmarshalKorvelDevice(std::string_view payload) {
  auto signal = domain::device::UnmarshalStatusSignal(payload);
  if (!signal) return std::unexpected(signal.error());
  if (auto valid = domain::device::IsValidStatusSignal(*signal); !valid) return std::unexpected(valid.error());
  return KorvelDevice{std::move(signal->device), std::move(signal->status), std::move(signal->status_text), ""};
}

logging::Attr LogAttr(std::string key, const KorvelDevice& device) {
  std::vector<logging::Attr> attrs{logging::String("device", device.device), logging::String("status", device.status)};
  if (!device.status_text.empty()) attrs.push_back(logging::String("status_text", device.status_text));
  attrs.push_back(logging::String("korvel", device.korvel));
  return logging::Group(std::move(key), std::move(attrs));
}

std::string MarshalConnectSignal(const ConnectSignal& signal) {
  nlohmann::ordered_json out;
  out["status"] = signal.status;
  // Indent -1 gives one compact line; the replace handler turns invalid UTF-8 into U+FFFD, where
  // the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace korvel::messaging

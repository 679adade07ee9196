// Job and device records from JSON as they arrive on the job topic and in
// payload answers: no input may crash a reader, and whatever a reader
// accepts, the writer's text reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "domain/device_json.h"
#include "domain/job_json.h"
#include "fuzz/fuzz_support.h"

namespace {

using korvel::fuzz::Check;

template <typename Unmarshal, typename Marshal>
void RoundTrip(std::string_view text, Unmarshal unmarshal, Marshal marshal) {
  auto first = unmarshal(text);
  if (!first) return;
  const std::string written = marshal(*first);
  auto again = unmarshal(written);
  Check(again.has_value(), "a written record reads back");
  if (again) Check(marshal(*again) == written, "a record read back is written the same way");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace job = korvel::domain::job;
  namespace device = korvel::domain::device;
  const std::string_view text = korvel::fuzz::AsText(data, size);
  RoundTrip(
      text, [](std::string_view t) { return job::UnmarshalJob(t); },
      [](const job::Job& j) { return job::MarshalJob(j); });
  RoundTrip(
      text, [](std::string_view t) { return job::UnmarshalPayload(t); },
      [](const job::Payload& p) { return job::MarshalPayload(p); });
  RoundTrip(
      text, [](std::string_view t) { return job::UnmarshalAssignment(t); },
      [](const job::Assignment& a) { return job::MarshalAssignment(a); });
  RoundTrip(
      text, [](std::string_view t) { return job::UnmarshalStatusSignal(t); },
      [](const job::StatusSignal& s) { return job::MarshalStatusSignal(s); });
  RoundTrip(
      text, [](std::string_view t) { return device::UnmarshalStatusSignal(t); },
      [](const device::StatusSignal& s) { return device::MarshalStatusSignal(s); });
  return 0;
}

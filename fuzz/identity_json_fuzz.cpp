// Identities in their transport form, as Central's identity endpoints
// answer them: no input may crash the reader, and an accepted identity's
// written form reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "domain/identity.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using korvel::fuzz::Check;
  auto first = korvel::domain::UnmarshalIdentity(korvel::fuzz::AsText(data, size));
  if (!first || !first->has_value()) return 0;
  const std::string written = korvel::domain::ToJson(**first).dump();
  auto again = korvel::domain::UnmarshalIdentity(written);
  Check(again.has_value() && again->has_value(), "a written identity reads back");
  if (again && again->has_value()) {
    Check(korvel::domain::ToJson(**again).dump() == written, "an identity read back is written the same way");
  }
  // The other forms must cope with whatever the reader let through.
  const korvel::domain::Identity& identity = **first;
  (void)korvel::domain::MarshalSave(&identity);
  (void)korvel::domain::String(&identity);
  (void)korvel::domain::LogValue(&identity);
  return 0;
}

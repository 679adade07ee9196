// Spooler project files (".spq") as the marking application writes them:
// the reader must cope with any document.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "marking/spooler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto jobs = korvel::marking::ParsePrinterJobs(korvel::fuzz::AsText(data, size), "fuzz.spq", "/spool/fuzz");
  if (jobs) {
    for (const auto& job : *jobs) korvel::fuzz::Check(job != nullptr, "every printer job is there");
  }
  return 0;
}

// Central's key set as its endpoint answers it: the document reader and the
// RSA keys made from it must cope with any text.
#include <cstddef>
#include <cstdint>

#include "domain/jwk.h"
#include "fuzz/fuzz_support.h"
#include "identity/jwks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  auto set = korvel::domain::UnmarshalJWKS(korvel::fuzz::AsText(data, size));
  if (!set) return 0;
  auto again = korvel::domain::UnmarshalJWKS(korvel::domain::MarshalJWKS(*set));
  korvel::fuzz::Check(again.has_value() && *again == *set, "a written key set reads back the same");
  (void)korvel::identity::VerificationKeysFromJWKS(*set, "https://central.invalid/jwks");
  return 0;
}

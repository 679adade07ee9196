// Tokens as the agent reads them from its credential store, from Central
// and on the command line: taking a token apart and reading its identity
// without verification must cope with any text.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "identity/jwt.h"
#include "identity/jwt_identity_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view token = korvel::fuzz::AsText(data, size);
  auto decoded = korvel::identity::DecodeJWT(token);
  if (decoded) {
    korvel::fuzz::Check(decoded->signing_input.size() < token.size(), "the signing input is a part of the token");
    (void)korvel::identity::IdentityFromClaims(decoded->claims, token);
  }
  static const korvel::identity::JWTIdentityParser reader{};
  auto identity = reader.Parse(token);
  korvel::fuzz::Check(identity.has_value() == decoded.has_value(), "reading agrees with taking apart");
  return 0;
}

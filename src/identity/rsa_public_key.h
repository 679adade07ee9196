// An RSA public key (modulus and public exponent) and the signature checks
// of the RSA-based JWS methods: RS256/384/512 (RSASSA-PKCS1-v1_5) and
// PS256/384/512 (RSASSA-PSS, any salt length, MGF1 with the same hash).
// Immutable after construction; copies share the key; Verify may run on
// any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

struct evp_pkey_st;

namespace korvel::identity {

class RsaPublicKey {
 public:
  // No key: every Verify fails.
  RsaPublicKey() = default;

  // From the big-endian unsigned modulus and the exponent. Numbers that the
  // crypto library refuses give a key whose Verify fails with the reason,
  // as a key set may well carry such an entry next to good ones.
  static RsaPublicKey FromModulusExponent(std::string_view modulus, std::uint64_t exponent);

  // A key read from a PEM "PUBLIC KEY" block (tests and tools).
  static Result<RsaPublicKey> FromPem(std::string_view pem);

  bool Usable() const { return key_ != nullptr; }
  // Size of the modulus in bits; 0 without a usable key.
  int Bits() const;

  // Checks signature over input with the method ("RS256" ... "PS512").
  // Fails with "signature is invalid: verification error" for a signature
  // that does not verify and names the cause otherwise.
  Result<> Verify(std::string_view method, std::string_view input, std::string_view signature) const;

  // The OpenSSL key, for code that signs or exports (tests).
  evp_pkey_st* Native() const { return key_.get(); }

 private:
  std::shared_ptr<evp_pkey_st> key_;
  std::string unusable_reason_;
};

}  // namespace korvel::identity

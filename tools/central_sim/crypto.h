// Cryptographic helpers of the Central test double over OpenSSL 3: base64
// forms, randomness, the RSA signing keys of the key set, the mosquitto
// password hash and the test CA with its server certificate.
// Every function is thread-safe; RsaKey is an immutable shared handle.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace korvel::central_sim {

std::string Base64UrlEncode(std::string_view bytes);
// Strict: the URL alphabet without padding, as JWS segments and JWK members use it.
Result<std::string> Base64UrlDecode(std::string_view text);
std::string Base64Encode(std::string_view bytes);
// Strict: the standard alphabet with padding.
Result<std::string> Base64Decode(std::string_view text);

std::string RandomBytes(std::size_t count);
std::string RandomHex(std::size_t bytes);
// A random (version 4) UUID in its lower-case text form.
std::string NewUuid();

// The JWS algorithms Central signs and verifies with.
bool IsSupportedAlgorithm(std::string_view alg);

class RsaKey {
 public:
  static Result<RsaKey> Generate(int bits);

  // Big-endian modulus and public exponent, as a JWK carries them.
  std::string Modulus() const;
  std::string Exponent() const;

  Result<std::string> Sign(std::string_view alg, std::string_view data) const;
  bool Verify(std::string_view alg, std::string_view data, std::string_view signature) const;

 private:
  explicit RsaKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// The hash line mosquitto 2 reads from a password file ("$7$" PBKDF2-SHA512).
std::string MosquittoPasswordHash(std::string_view password);

struct TlsMaterial {
  std::string ca_pem;    // certificate of the test CA
  std::string cert_pem;  // server certificate signed by it
  std::string key_pem;   // the server's private key
};

// A fresh test CA and a server certificate for the given DNS names and IP
// addresses (subject alternative names).
Result<TlsMaterial> GenerateTlsMaterial(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses);

}  // namespace korvel::central_sim

/*
 * Makes RSA key pairs with OpenSSL and builds signed compact tokens from JSON for the identity
 * tests. Sign reads the method from the header and passes the dumped texts to SignRaw, which joins
 * the base64url segments and signs exactly that joined text. The method is not checked against an
 * allowed list, so tokens a parser must refuse can be made too. The modulus and exponent bytes of
 * a key feed both its JWK and its verification key, so the two forms describe the same key.
 */
#include "unit/identity/jwt_test_util.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "core/base64.h"

namespace korvel::testing {
namespace {

// Returns the number as big-endian bytes without leading zeros, the form a JWK needs: 65537 gives
// the three bytes 01 00 01.
std::string BnParam(evp_pkey_st* key, const char* name) {
  // Must start as null: OpenSSL then allocates the number, and this function has to free it.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("get bn param");
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// Goes by the ending alone, so it serves RS, PS and HS names alike; anything else falls to
// SHA-256.
const EVP_MD* DigestOf(std::string_view alg) {
  if (alg.ends_with("384")) return EVP_sha384();
  if (alg.ends_with("512")) return EVP_sha512();
  return EVP_sha256();
}

std::string RsaSign(std::string_view alg, std::string_view input, const TestKey& key, int pss_salt) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Belongs to ctx and is freed with it, so it gets no free call of its own.
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(ctx, &pctx, DigestOf(alg), nullptr, key.Native()) != 1) throw std::runtime_error("sign init");
  if (alg.starts_with("PS")) {
    // Must come after the init call, which creates pctx, and before signing. Without it the key
    // signs with PKCS #1 v1.5 padding, as the RS methods need.
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, pss_salt);
  }
  std::size_t len = 0;
  // With a null buffer this call only reports the size needed, 256 bytes for a 2048-bit key.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    throw std::runtime_error("sign");
  }
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

}  // namespace

TestKey TestKey::Generate(std::string kid, int bits) {
  TestKey key;
  key.kid_ = std::move(kid);
  EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (pkey == nullptr) throw std::runtime_error("EVP_RSA_gen");
  // Copies of a TestKey share one key pair, which is freed with the last of them.
  key.key_ = std::shared_ptr<evp_pkey_st>(pkey, EVP_PKEY_free);
  return key;
}

std::string TestKey::ModulusBytes() const { return BnParam(key_.get(), OSSL_PKEY_PARAM_RSA_N); }
std::string TestKey::ExponentBytes() const { return BnParam(key_.get(), OSSL_PKEY_PARAM_RSA_E); }

identity::RsaPublicKey TestKey::PublicKey() const {
  std::uint64_t e = 0;
  // Folds the big-endian bytes into a number: 01 00 01 gives 1, then 256, then 65537.
  for (unsigned char c : ExponentBytes()) e = (e << 8) | c;
  return identity::RsaPublicKey::FromModulusExponent(ModulusBytes(), e);
}

identity::JWTVerificationKey TestKey::VerificationKey() const {
  // The alg is fixed and does not follow the method a test signs with.
  return identity::JWTVerificationKey{kid_, "RS256", PublicKey()};
}

// alg is just a label in the JWK; the key material is the same for all values.
nlohmann::ordered_json TestKey::Jwk(std::string_view alg) const {
  return nlohmann::ordered_json{{"kty", "RSA"},
                                {"use", "sig"},
                                {"alg", alg},
                                {"kid", kid_},
                                {"n", B64(ModulusBytes())},
                                {"e", B64(ExponentBytes())}};
}

std::string B64(std::string_view bytes) { return EncodeBase64URL(bytes); }

std::int64_t UnixNow(std::chrono::seconds offset) {
  // The cast drops the fraction, so the result can lie up to a second before the exact time.
  return std::chrono::duration_cast<std::chrono::seconds>(
             (std::chrono::system_clock::now() + offset).time_since_epoch())
      .count();
}

nlohmann::ordered_json Header(std::string_view alg, std::string_view kid) {
  nlohmann::ordered_json h{{"alg", alg}, {"typ", "JWT"}};
  if (!kid.empty()) h["kid"] = kid;
  return h;
}

nlohmann::ordered_json Claims(std::string_view subject, std::string_view role) {
  using std::chrono::seconds;
  return nlohmann::ordered_json{{"sub", subject},
                                {"rol", nlohmann::ordered_json::array({role})},
                                {"iss", "https://central.example"},
                                {"aud", nlohmann::ordered_json::array({"korvel"})},
                                {"iat", UnixNow(seconds(-10))},
                                {"nbf", UnixNow(seconds(-10))},
                                {"exp", UnixNow(seconds(3600))},
                                {"jti", "token-id-1"}};
}

// alg alone picks the signature and is not compared with header_json, so the two may disagree.
std::string SignRaw(std::string_view alg, std::string_view header_json, std::string_view payload_json,
                    const TestKey& key, int pss_salt) {
  std::string input = B64(header_json) + "." + B64(payload_json);
  std::string sig;
  if (alg.starts_with("RS") || alg.starts_with("PS")) {
    sig = RsaSign(alg, input, key, pss_salt);
  } else if (alg.starts_with("HS")) {
    unsigned int len = 0;
    unsigned char mac[EVP_MAX_MD_SIZE];
    static const char kSecret[] = "secret";
    // 6 is the length of the secret without its closing zero byte.
    HMAC(DigestOf(alg), kSecret, 6, reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    sig.assign(reinterpret_cast<char*>(mac), len);
  } else if (alg != "none") {
    // Filler for methods not signed here, such as ES256; it keeps the third segment decodable.
    sig = std::string(64, 'x');
  }
  return input + "." + B64(sig);
}

std::string Sign(const nlohmann::ordered_json& header, const nlohmann::ordered_json& payload, const TestKey& key,
                 int pss_salt) {
  // A missing or non-text alg becomes an empty name, which gets the filler signature in SignRaw.
  std::string alg = header.contains("alg") && header["alg"].is_string() ? header["alg"].get<std::string>() : "";
  return SignRaw(alg, header.dump(), payload.dump(), key, pss_salt);
}

}  // namespace korvel::testing

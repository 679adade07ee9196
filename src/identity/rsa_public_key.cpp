/*
 * Builds RSA public keys with OpenSSL 3 and checks signatures against them. A key comes either
 * from raw numbers or from PEM text, and both paths end in a shared EVP_PKEY that is freed with
 * its last copy. A key set entry that OpenSSL refuses still yields an object, which carries the
 * reason until Verify reports it. Verify maps the method name through a table to a digest and a
 * padding, then runs a one-shot check in a context of its own. Failure texts come from OpenSSL's
 * per-thread error queue, which is emptied after use.
 */
#include "identity/rsa_public_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>

namespace korvel::identity {
namespace {

// The last OpenSSL error of this thread as text, and an empty queue after.
std::string TakeOpenSSLError(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(code);
    // The reason string is the short text alone; buf holds the longer coded form and serves when
    // no reason is registered for the code.
    text = reason != nullptr ? reason : buf;
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

struct Method {
  std::string_view name;
  const char* digest;
  bool pss;
};

// Verify takes both digest and padding from the matching row: "PS384" gives SHA384 with PSS,
// "RS384" the same digest without it. Digest returns SHA512 for any name it does not compare, so a
// row with a new digest needs a branch there too.
constexpr std::array<Method, 6> kMethods{{
    {"RS256", "SHA256", false},
    {"RS384", "SHA384", false},
    {"RS512", "SHA512", false},
    {"PS256", "SHA256", true},
    {"PS384", "SHA384", true},
    {"PS512", "SHA512", true},
}};

// Digests fetched once: an implicit fetch on every verification costs more
// than the RSA operation itself.
const EVP_MD* Digest(const char* name) {
  // All three are fetched on the first call, whichever name is asked for; initialisation of
  // function statics is thread-safe.
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  std::string_view n(name);
  if (n == "SHA256") return sha256;
  if (n == "SHA384") return sha384;
  return sha512;
}

void FreeKey(EVP_PKEY* key) { EVP_PKEY_free(key); }

}  // namespace

RsaPublicKey RsaPublicKey::FromModulusExponent(std::string_view modulus, std::uint64_t exponent) {
  RsaPublicKey out;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()), static_cast<int>(modulus.size()), nullptr),
      BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!n || !e || !bld || BN_set_word(e.get(), exponent) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    out.unusable_reason_ = "invalid RSA public key: " + TakeOpenSSLError("out of memory");
    return out;
  }
  // The builder refers to n and e until this conversion, so both must still be alive here.
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || key == nullptr) {
    out.unusable_reason_ = "invalid RSA public key: " + TakeOpenSSLError("key refused");
    return out;
  }
  out.key_ = std::shared_ptr<EVP_PKEY>(key, FreeKey);
  return out;
}

Result<RsaPublicKey> RsaPublicKey::FromPem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return Fail("read PEM key: out of memory");
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return Fail("read PEM key: " + TakeOpenSSLError("no public key"));
  // The PEM block may hold another key type, such as EC. No smart pointer owns the key yet, so
  // this exit frees it by hand.
  if (EVP_PKEY_is_a(key, "RSA") != 1) {
    EVP_PKEY_free(key);
    return Fail("read PEM key: not an RSA key");
  }
  RsaPublicKey out;
  out.key_ = std::shared_ptr<EVP_PKEY>(key, FreeKey);
  return out;
}

int RsaPublicKey::Bits() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }

Result<> RsaPublicKey::Verify(std::string_view method, std::string_view input, std::string_view signature) const {
  const Method* m = nullptr;
  for (const Method& candidate : kMethods) {
    if (candidate.name == method) m = &candidate;
  }
  if (m == nullptr) return Failf("signing method {} is not an RSA method", method);
  // The method is checked before the key: on an empty key "HS256" is reported as not an RSA
  // method, while "RS256" gives "no RSA public key".
  if (!key_) return Fail(unusable_reason_.empty() ? "no RSA public key" : unusable_reason_);
  const EVP_MD* md = Digest(m->digest);
  if (md == nullptr) return Fail("digest unavailable: " + TakeOpenSSLError(m->digest));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> mdctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;  // owned by mdctx
  if (!mdctx || EVP_DigestVerifyInit(mdctx.get(), &pctx, md, nullptr, key_.get()) != 1) {
    return Fail("signature check failed: " + TakeOpenSSLError("cannot initialise"));
  }
  // This has to follow the init call, which sets pctx. The RS methods need nothing here because
  // PKCS#1 v1.5 is the default padding for RSA keys.
  if (m->pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                 EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1)) {
    return Fail("signature check failed: " + TakeOpenSSLError("cannot set PSS padding"));
  }
  int ok = EVP_DigestVerify(mdctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size());
  // A failed check can leave entries in this thread's queue, which a later TakeOpenSSLError would
  // report as its own cause.
  ERR_clear_error();
  if (ok != 1) return Fail("signature is invalid: verification error");
  return Ok();
}

}  // namespace korvel::identity

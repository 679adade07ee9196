// Token verification speed: the verifying identity parser on RS256 and
// PS256 tokens of a 2048-bit key (keys pre-loaded, no HTTP), next to the
// reading-only parser and the bare RSA check.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "identity/jwt.h"
#include "identity/jwt_identity_parser.h"

namespace {

using korvel::identity::JWTVerificationKey;
using korvel::identity::RsaPublicKey;

// Times signature-checked token parsing next to two cheaper baselines. One process-wide fixture
// generates an RSA key, signs the test tokens with its private half and hands out the public half,
// so signer and verifier agree. Each benchmark builds its parser and token before the timed loop,
// which keeps key generation and signing out of the figures. The fixture is built on first use and
// only read afterwards, so threads can share it.
struct Fixture {
  std::shared_ptr<EVP_PKEY> key;
  RsaPublicKey public_key;

  Fixture() {
    key.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
    if (!key) throw std::runtime_error("EVP_RSA_gen");
    // Only the modulus is read back, because EVP_RSA_gen uses 65537 as its public exponent.
    public_key = RsaPublicKey::FromModulusExponent(Param(OSSL_PKEY_PARAM_RSA_N), 65537);
  }

  std::string Param(const char* name) const {
    // A null pointer makes OpenSSL allocate the number, which this method then owns and frees.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key.get(), name, &bn);
    // BN_num_bytes gives the length without leading zeros, so a 2048-bit modulus yields 256
    // big-endian bytes.
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
  }

  std::string Token(const char* alg) const {
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    nlohmann::ordered_json header{{"alg", alg}, {"typ", "JWT"}, {"kid", "central-key-2026-01"}};
    // The validity window runs from 10 s before now to an hour after it, so a token made at the
    // start of a benchmark stays current through the loop.
    nlohmann::ordered_json claims{{"sub", "korvel-line-1-4f2a9c"},
                                  {"rol", {"korvel"}},
                                  {"iss", "https://central.korvel.io"},
                                  {"aud", {"korvel"}},
                                  {"iat", now - 10},
                                  {"nbf", now - 10},
                                  {"exp", now + 3600},
                                  {"jti", "0b7c3f0e-5d8e-4a53-9a57-3f1b2f4f8d11"}};
    std::string input = korvel::EncodeBase64URL(header.dump()) + "." + korvel::EncodeBase64URL(claims.dump());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // The signing context owns pctx, so freeing ctx releases both.
    EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key.get());
    // RS256 and PS256 share the key and SHA-256 and differ here only in padding; without this call
    // RSA signs with PKCS#1 v1.5.
    if (alg[0] == 'P') EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    std::size_t len = 0;
    // With a null buffer the call only reports the largest signature size; the second call signs
    // and sets the real length.
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return input + "." + korvel::EncodeBase64URL(sig);
  }
};

// Initialisation of a local static is thread-safe, so two benchmark threads arriving together
// still get one key.
const Fixture& Shared() {
  static const Fixture fixture;
  return fixture;
}

void VerifyTokens(benchmark::State& state, const char* alg) {
  const Fixture& f = Shared();
  std::vector<JWTVerificationKey> keys{{"central-key-2026-01", "RS256", f.public_key}};
  auto parser = korvel::identity::NewIdentityParserWithoutAudience(
      [keys] { return korvel::Result<std::vector<JWTVerificationKey>>(keys); });
  std::string token = f.Token(alg);
  for (auto _ : state) {
    auto identity = (*parser)->Parse(token);
    // A rejected token marks the run as an error, so the speed of a failing parse is not reported
    // as a result.
    if (!identity) state.SkipWithError(identity.error().Text().c_str());
    benchmark::DoNotOptimize(identity);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_VerifyRS256(benchmark::State& state) { VerifyTokens(state, "RS256"); }
void BM_VerifyPS256(benchmark::State& state) { VerifyTokens(state, "PS256"); }

void BM_ReadOnlyParse(benchmark::State& state) {
  auto parser = korvel::identity::NewIdentityParser();
  std::string token = Shared().Token("RS256");
  for (auto _ : state) benchmark::DoNotOptimize(parser->Parse(token));
  state.SetItemsProcessed(state.iterations());
}

void BM_RsaCheckOnly(benchmark::State& state) {
  const Fixture& f = Shared();
  std::string token = f.Token("RS256");
  // Decoding is done once up front, so the loop times the signature check alone.
  auto decoded = korvel::identity::DecodeJWT(token);
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.public_key.Verify("RS256", decoded->signing_input, decoded->signature));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_VerifyRS256);
// Each thread builds its own parser and token and shares just the fixture; wall time makes the
// rate show what both threads achieve together.
BENCHMARK(BM_VerifyRS256)->Threads(2)->UseRealTime();
BENCHMARK(BM_VerifyPS256);
BENCHMARK(BM_ReadOnlyParse);
BENCHMARK(BM_RsaCheckOnly);

}  // namespace

BENCHMARK_MAIN();

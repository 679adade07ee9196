/*
 * Turns OpenSSL's C interface into functions that return values or a Result and free their handles
 * through smart pointers. One encoder and one decoder serve both base64 forms, chosen by alphabet
 * and padding flag. Signing and verifying share the choice of digest and padding, so both sides
 * agree on what an algorithm name means. TLS material is built in order: CA key, self-signed CA
 * certificate, server key, then the server certificate signed with the CA key. Random bytes from
 * one source feed the hex strings, UUIDs, certificate serials and password salts.
 */
#include "central_sim/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>

namespace korvel::central_sim {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each three bytes become 24 bits and then four characters of 6 bits: "Man" gives "TWFu". The
// reserved size counts a partial group as full, so 4 bytes reserve 8 characters, which is enough
// with or without padding.
std::string Encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts through uint8_t keep bytes of 0x80 and above from being sign-extended into the
    // other positions.
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte left needs two characters and two bytes need three, the missing low bits being zero:
  // "M" gives "TQ" or "TQ==", "Ma" gives "TWE" or "TWE=".
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Collects 6 bits per character and emits a byte whenever 8 are there. Whitespace, characters of
// the other alphabet and misplaced padding all fail, as the table has no entry for them.
Result<std::string> Decode(std::string_view text, std::string_view alphabet, bool padded) {
  std::array<int, 256> index{};
  index.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) index[static_cast<uint8_t>(alphabet[i])] = static_cast<int>(i);
  std::size_t data_len = text.size();
  // At most two "=" are taken off the end, so "TQ==" leaves 2 data characters. A further "=" stays
  // in the data and is rejected as an invalid character.
  if (padded) {
    if (text.size() % 4 != 0) return Fail("base64 text length is not a multiple of 4");
    while (data_len > 0 && text.size() - data_len < 2 && text[data_len - 1] == '=') --data_len;
  } else if (text.size() % 4 == 1) {
    // A single character left after full groups holds 6 bits, too few for a byte.
    return Fail("base64url text has an impossible length");
  }
  std::string out;
  out.reserve(data_len * 3 / 4);
  // Old bits fall off the top of acc, which is harmless: fewer than 8 are pending after each step,
  // and only those are read again.
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = index[static_cast<uint8_t>(text[i])];
    if (v < 0) return Failf("invalid base64 character at offset {}", i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so that every text has one decoding only.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail("base64 text has non-zero trailing bits");
  if (padded && (data_len % 4 == 1)) return Fail("base64 text has an impossible length");
  return out;
}

// Reports the oldest error in the calling thread's queue and empties the rest, so a later failure
// is not described by a stale entry.
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

// Looks only at the length and the last three characters, so "RS256" and "ES256" both give
// SHA-256. Callers must check the prefix separately through IsSupportedAlgorithm. The returned
// digest belongs to OpenSSL and is not freed.
const EVP_MD* DigestFor(std::string_view alg) {
  if (alg.size() != 5) return nullptr;
  std::string_view bits = alg.substr(2);
  if (bits == "256") return EVP_sha256();
  if (bits == "384") return EVP_sha384();
  if (bits == "512") return EVP_sha512();
  return nullptr;
}

bool IsPss(std::string_view alg) { return alg.starts_with("PS"); }

// Makes an OpenSSL free function part of the pointer's type, so the deleter itself stores no
// function pointer.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// With raw null, OpenSSL allocates the number and bn takes ownership of it. The bytes have no
// leading zeros: an exponent of 65537 gives the three bytes 01 00 01. A failed lookup gives an
// empty string.
std::string BigNumBytes(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
  BnPtr bn(raw);
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Call this after the sign or verify init, which creates pctx, and before any data is processed.
// The PSS salt is as long as the digest, 32 bytes for PS256, as JWS requires; both sides must use
// the same setting.
Result<> ConfigureRsaContext(EVP_PKEY_CTX* pctx, std::string_view alg) {
  if (IsPss(alg)) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
      return Fail("configure PSS padding: " + OpenSslError());
    }
  } else if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    return Fail("configure PKCS#1 padding: " + OpenSslError());
  }
  return Ok();
}

Result<PkeyPtr> NewEcKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return Fail("generate EC key: " + OpenSslError());
  return PkeyPtr(key);
}

// A null issuer makes the certificate self-signed, in which case issuer_key must be the subject's
// own key. Otherwise issuer_key has to be the private key belonging to issuer, or the signature
// will not verify. alt_names is used only when is_ca is false.
Result<X509Ptr> NewCertificate(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer,
                               EVP_PKEY* issuer_key, bool is_ca, const std::string& alt_names) {
  X509Ptr cert(X509_new());
  if (!cert) return Fail("allocate certificate");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  std::string serial = RandomBytes(16);
  // Clearing the top bit keeps the serial within 16 bytes in DER, which would put a zero byte
  // before a first byte of 0x80 or more: 0xFF becomes 0x7F.
  serial[0] = static_cast<char>(serial[0] & 0x7F);
  BnPtr serial_bn(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), static_cast<int>(serial.size()), nullptr));
  BN_to_ASN1_INTEGER(serial_bn.get(), X509_get_serialNumber(cert.get()));
  // Starting an hour in the past lets a peer whose clock runs slightly behind accept the
  // certificate. It ends 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Korvel Central test double"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // The subject name must be complete by now, because a self-signed certificate copies its issuer
  // name from it.
  X509* issuer_cert = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" and "keyid" below are computed from the certificates in this context, so the public key
  // must already be set. "keyid" takes the issuer's subject key identifier, which is why the CA
  // gets one too.
  X509V3_set_ctx(&ctx, issuer_cert, cert.get(), nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> extensions;
  if (is_ca) {
    extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                  {NID_subject_key_identifier, "hash"}};
  } else {
    extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                  {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                  {NID_ext_key_usage, "serverAuth"},
                  {NID_subject_key_identifier, "hash"},
                  {NID_authority_key_identifier, "keyid"},
                  {NID_subject_alt_name, alt_names}};
  }
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) return Fail("certificate extension: " + OpenSslError());
    // The certificate stores its own copy, so ext is still ours to free.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension; a change after it
  // would make the certificate invalid.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return Fail("sign certificate: " + OpenSslError());
  return cert;
}

// data points into the BIO's own memory, so the string copies it before bio is freed on return.
std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// No cipher and no passphrase are given, so the private key comes out unencrypted and the caller
// must keep the text secret.
std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) { return Encode(bytes, kUrlAlphabet, false); }
Result<std::string> Base64UrlDecode(std::string_view text) { return Decode(text, kUrlAlphabet, false); }
std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStdAlphabet, true); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStdAlphabet, true); }

// Does not report failure: the process aborts instead, so callers need no check. A count of zero
// returns an empty string without asking OpenSSL.
std::string RandomBytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    // The CSPRNG failing leaves nothing sensible to issue tokens with.
    std::abort();
  }
  return out;
}

// The argument counts random bytes, not characters: 16 gives a string of 32.
std::string RandomHex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw = RandomBytes(bytes);
  std::string out;
  out.reserve(bytes * 2);
  for (char c : raw) {
    out += kHex[(static_cast<uint8_t>(c) >> 4) & 0xF];
    out += kHex[static_cast<uint8_t>(c) & 0xF];
  }
  return out;
}

std::string NewUuid() {
  std::string raw = RandomBytes(16);
  // The high four bits of byte 6 hold the version, so 0xAB becomes 0x4B. Byte 8 starts with the
  // variant bits 10, so 0xFF becomes 0xBF. The other 122 bits stay random.
  raw[6] = static_cast<char>((raw[6] & 0x0F) | 0x40);
  raw[8] = static_cast<char>((raw[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[(static_cast<uint8_t>(raw[i]) >> 4) & 0xF];
    out += kHex[static_cast<uint8_t>(raw[i]) & 0xF];
  }
  return out;
}

// Both halves are needed: "ES256" has a known digest but the wrong prefix, and "RS1" has the right
// prefix but no digest.
bool IsSupportedAlgorithm(std::string_view alg) {
  return (alg.starts_with("RS") || alg.starts_with("PS")) && DigestFor(alg) != nullptr;
}

Result<RsaKey> RsaKey::Generate(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (key == nullptr) return Fail("generate RSA key: " + OpenSslError());
  // Copies of an RsaKey share this one key, which is freed with the last of them.
  return RsaKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

std::string RsaKey::Modulus() const { return BigNumBytes(key_.get(), OSSL_PKEY_PARAM_RSA_N); }
std::string RsaKey::Exponent() const { return BigNumBytes(key_.get(), OSSL_PKEY_PARAM_RSA_E); }

Result<std::string> RsaKey::Sign(std::string_view alg, std::string_view data) const {
  const EVP_MD* md = DigestFor(alg);
  if (!IsSupportedAlgorithm(alg) || md == nullptr) return Failf("unsupported signing algorithm {}", alg);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx is set by the init call and belongs to ctx, so it is not freed here.
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key_.get()) != 1) {
    return Fail("init signature: " + OpenSslError());
  }
  if (auto r = ConfigureRsaContext(pctx, alg); !r) return std::unexpected(r.error());
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // A call without an output buffer only asks for the largest possible signature size. The second
  // call writes the signature and sets len to the real length, to which the string is then cut.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) return Fail("sign: " + OpenSslError());
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) != 1) {
    return Fail("sign: " + OpenSslError());
  }
  sig.resize(len);
  return sig;
}

// Every problem, from an unknown algorithm to a malformed signature, gives plain false, so callers
// cannot tell a mismatch from an OpenSSL error.
bool RsaKey::Verify(std::string_view alg, std::string_view data, std::string_view signature) const {
  const EVP_MD* md = DigestFor(alg);
  if (!IsSupportedAlgorithm(alg) || md == nullptr) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key_.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  if (!ConfigureRsaContext(pctx, alg)) return false;
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // A rejected signature can leave entries in the thread's error queue; dropping them keeps a
  // later OpenSslError from reporting them.
  ERR_clear_error();
  // A mismatch gives 0 and other errors may be negative, so testing for non-zero would accept
  // those.
  return rc == 1;
}

// Builds "$7$101$salt$hash", where the 12 salt bytes take 16 base64 characters and the 64 hash
// bytes take 88. The salt is new on each call, so hashing one password twice gives different
// lines. The iteration count is part of the line because a checker needs it to repeat the
// derivation.
std::string MosquittoPasswordHash(std::string_view password) {
  constexpr int kIterations = 101;
  std::string salt = RandomBytes(12);
  std::array<unsigned char, 64> hash{};
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), kIterations,
                    EVP_sha512(), static_cast<int>(hash.size()), hash.data());
  return "$7$" + std::to_string(kIterations) + "$" + Base64Encode(salt) + "$" +
         Base64Encode(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
}

// The CA's private key is not returned and is freed here, so no further certificate can be issued
// under this CA; each call starts a new one that clients must be given.
Result<TlsMaterial> GenerateTlsMaterial(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses) {
  auto ca_key = NewEcKey();
  if (!ca_key) return std::unexpected(ca_key.error());
  auto ca = NewCertificate(ca_key->get(), "Korvel Central test CA", nullptr, ca_key->get(), true, "");
  if (!ca) return FailWrap(ca.error(), "create CA certificate");
  auto server_key = NewEcKey();
  if (!server_key) return std::unexpected(server_key.error());
  std::string alt;
  for (const auto& dns : dns_names) alt += (alt.empty() ? "" : ",") + std::string("DNS:") + dns;
  for (const auto& ip : ip_addresses) alt += (alt.empty() ? "" : ",") + std::string("IP:") + ip;
  // The common name is the first DNS name, else the first address, else "central".
  std::string cn = !dns_names.empty() ? dns_names.front() : (!ip_addresses.empty() ? ip_addresses.front() : "central");
  auto cert = NewCertificate(server_key->get(), cn, ca->get(), ca_key->get(), false, alt);
  if (!cert) return FailWrap(cert.error(), "create server certificate");
  return TlsMaterial{CertPem(ca->get()), CertPem(cert->get()), KeyPem(server_key->get())};
}

}  // namespace korvel::central_sim

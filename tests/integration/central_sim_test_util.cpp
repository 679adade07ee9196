/*
 * Gives the integration tests their means to talk to the Central double and to judge its answers.
 * The JSON helpers send one HTTP request, record a test failure if the status is not the expected
 * one and return the parsed body, so a test can go on with its fields. Tokens are taken apart and
 * verified here with OpenSSL, independently of the server. For traffic an HTTP client would not
 * produce there are blocking IPv4 sockets, on which the raw exchange and the small WebSocket
 * client are built; their reads share one deadline per call.
 */
#include "integration/central_sim_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>

namespace korvel::testing {
namespace {

// Turns the URL alphabet back into the standard one and restores the padding, since
// EVP_DecodeBlock takes whole groups of four. It counts padding as zero bytes, which must be cut
// off again: "YQ" becomes "YQ==", decodes to 3 bytes, and less 2 for the padding leaves "a".
// Invalid input gives an empty string.
std::string B64UrlDecode(std::string in) {
  for (char& c : in) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (in.size() % 4 != 0) in += '=';
  std::string out(in.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return {};
  std::size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Keeps empty parts, so "a..c" gives three and an empty token gives one. Callers rely on this when
// they test for exactly three segments.
std::vector<std::string> Split(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

Result<int> ConnectTcp(const std::string& address) {
  auto colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  int port = std::stoi(address.substr(colon + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno, "socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err, "connect"));
  }
  return fd;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
// connection into an EPIPE error instead of a SIGPIPE that would end the test program.
Result<> SendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno, "send"));
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

// Reads more bytes into buf; false at end of stream or time-out.
bool ReadMore(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
  // Works out the remaining time on each call, so many small reads cannot stretch the caller's
  // deadline. A rest below one millisecond is cut to 0 and counts as expired.
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return false;
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
  char tmp[4096];
  ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<std::size_t>(n));
  return true;
}

// Options for a call to this double: over https they also name its CA file, so that the client can
// check the certificate.
HttpOptions For(const CentralSim& sim, std::string bearer = {}) {
  HttpOptions o;
  o.bearer = std::move(bearer);
  if (sim.Scheme() == "https") o.ca_file = sim.CaFile().string();
  return o;
}

}  // namespace

// Index 0 is the header and 1 the claims; the signature is not checked here. A token without three
// segments gives a null Json, and text that is not JSON gives a discarded value instead of an
// exception.
Json JwtSegment(const std::string& token, int index) {
  auto parts = Split(token);
  if (parts.size() != 3) return Json();
  return Json::parse(B64UrlDecode(parts[static_cast<std::size_t>(index)]), nullptr, false);
}

// Picks the key by the kid in the token header, builds an RSA public key from its n and e and
// checks the signature. The first key with that kid decides; a failure there does not move on to
// another key.
Result<> VerifyWithJwks(const std::string& token, const Json& jwks) {
  auto parts = Split(token);
  if (parts.size() != 3) return Fail("token is not three segments");
  Json header = JwtSegment(token, 0);
  std::string kid = header.value("kid", "");
  std::string alg = header.value("alg", "");
  for (const auto& key : jwks["keys"]) {
    if (key.value("kid", "") != kid) continue;
    std::string n = B64UrlDecode(key["n"].get<std::string>());
    std::string e = B64UrlDecode(key["e"].get<std::string>());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
    BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
    // The builder refers to the numbers until OSSL_PARAM_BLD_to_param has run, so they must not be
    // freed before that.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fromdata = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(fromdata);
    EVP_PKEY_fromdata(fromdata, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    std::string sig = B64UrlDecode(parts[2]);
    // The signature covers the two encoded segments with the dot between them, exactly as sent.
    // Encoding the parsed JSON again could give other bytes.
    std::string input = parts[0] + "." + parts[1];
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    int ok = EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, pkey);
    // Both algorithms use SHA-256 and differ in the padding. OpenSSL defaults to PKCS #1 v1.5 for
    // RSA, which is RS256, so only PS256 needs a change, and only after the init call has set
    // pctx.
    if (ok == 1 && alg == "PS256") {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO);
    }
    if (ok == 1) {
      ok = EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size());
    }
    // This also releases pctx, which belongs to the digest context and must not be freed on its
    // own.
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(fromdata);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn_n);
    BN_free(bn_e);
    if (ok == 1) return Ok();
    return Failf("signature does not verify with key {}", kid);
  }
  return Failf("no key with kid {}", kid);
}

::testing::AssertionResult IsProblem(const Result<HttpResult>& result, long status, const std::string& code) {
  if (!result) return ::testing::AssertionFailure() << "request failed: " << result.error().Text();
  // The checks run from coarse to fine, so the message names the first thing that is off: status,
  // content type, problem type, then the members status and title.
  Json body = result->Json();
  if (result->status != status) {
    return ::testing::AssertionFailure() << "status " << result->status << " instead of " << status << ": "
                                         << result->body;
  }
  // Only the start is compared, so a parameter such as a charset may follow the media type.
  if (result->content_type.rfind("application/problem+json", 0) != 0) {
    return ::testing::AssertionFailure() << "content type " << result->content_type;
  }
  if (!body.is_object() || body.value("type", "") != "urn:korvel:" + code) {
    return ::testing::AssertionFailure() << "problem type is not urn:korvel:" << code << ": " << result->body;
  }
  if (body.value("status", 0L) != status || body.value("title", "").empty()) {
    return ::testing::AssertionFailure() << "problem lacks status or title: " << result->body;
  }
  return ::testing::AssertionSuccess();
}

// An empty name sends an empty body, which leaves the choice of the subject to the server. The
// status check does not end the test: after a failed request the caller holds a null Json.
Json RegisterAgent(const CentralSim& sim, const std::string& name) {
  std::string body = name.empty() ? "" : Json{{"name", name}}.dump();
  auto r = HttpCall("POST", sim.ApiUrl("/auth/korvels"), body, For(sim));
  EXPECT_TRUE(r && r->status == 201) << (r ? r->body : r.error().Text());
  return r ? r->Json() : Json();
}

Json Presentation(const CentralSim& sim, const Json& agent) {
  auto r = HttpCall("GET", sim.ApiUrl("/auth/korvels/" + agent.value("subject", "") + "/presentation"), "",
                    {.bearer = agent.value("token_string", "")});
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().Text());
  return r ? r->Json() : Json();
}

Json RegisterApp(const CentralSim& sim, const std::string& admin_token, const std::string& name) {
  auto r = HttpCall("POST", sim.ApiUrl("/auth/apps"), Json{{"name", name}}.dump(), For(sim, admin_token));
  EXPECT_TRUE(r && r->status == 201) << (r ? r->body : r.error().Text());
  return r ? r->Json() : Json();
}

Json ExchangeController(const CentralSim& sim, const std::string& acting_token, const std::string& presentation_token,
                        const std::string& controller) {
  // The inner braces make a JSON array with one token.
  Json body{{"korvel_presentation_tokens", {presentation_token}}, {"controller", controller}};
  auto r = HttpCall("POST", sim.ApiUrl("/auth/apps/token"), body.dump(), For(sim, acting_token));
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().Text());
  return r ? r->Json() : Json();
}

Json MintToken(const CentralSim& sim, const Json& request) { return PostTest(sim, "/tokens", request); }

// Any status from 200 to 299 passes. Tests that expect a control to refuse a request must call
// HttpCall themselves.
Json PostTest(const CentralSim& sim, const std::string& path, const Json& body) {
  auto r = HttpCall("POST", sim.TestUrl(path), body.dump(), For(sim));
  EXPECT_TRUE(r && r->status >= 200 && r->status < 300) << path << ": " << (r ? r->body : r.error().Text());
  return r ? r->Json() : Json();
}

RawWebSocket::~RawWebSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Sends the upgrade and hands back the response head without judging it, so a refused upgrade also
// returns an object and the caller has to look at the head. The WebSocket headers not written
// here, such as the key, must come in extra_headers, each line ended by CRLF. response_head must
// not be null.
Result<std::unique_ptr<RawWebSocket>> RawWebSocket::Open(const std::string& address, const std::string& path,
                                                         const std::string& extra_headers, std::string* response_head) {
  auto fd = ConnectTcp(address);
  if (!fd) return std::unexpected(fd.error());
  std::unique_ptr<RawWebSocket> ws(new RawWebSocket());
  // From here the object owns the descriptor, and its destructor closes it on the error return
  // below.
  ws->fd_ = *fd;
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + address +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + extra_headers + "\r\n";
  if (auto r = SendAll(ws->fd_, request); !r) return std::unexpected(r.error());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string buf;
  while (buf.find("\r\n\r\n") == std::string::npos) {
    if (!ReadMore(ws->fd_, buf, deadline)) break;
  }
  auto end = buf.find("\r\n\r\n");
  if (end == std::string::npos) {
    *response_head = buf;
    return ws;
  }
  *response_head = buf.substr(0, end);
  // A read can bring the first frames along with the head. They are kept for ReadFrame, which
  // would otherwise miss them.
  ws->pending_ = buf.substr(end + 4);
  return ws;
}

// Builds one final binary frame: 0x82 is the FIN bit with opcode 2, and 0x80 in the second byte
// marks the payload as masked. A payload of 300 bytes gets the length bytes FE 01 2C.
Result<> RawWebSocket::SendBinary(const std::string& payload) {
  std::string frame;
  frame += static_cast<char>(0x82);
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>((payload.size() >> 8) & 0xFF);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  // The protocol demands a mask from clients but the server can undo any value, so a fixed one
  // does. The first byte 0x41 goes out as 0x41 ^ 0x12 = 0x53.
  unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(reinterpret_cast<char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return SendAll(fd_, frame);
}

// Takes one frame from the front of pending_ and reads more until it is complete, so bytes of a
// following frame stay for the next call. Returns opcode and payload and drops the FIN bit; the
// payload is taken as unmasked, as servers send it.
Result<std::pair<int, std::string>> RawWebSocket::ReadFrame(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    if (pending_.size() >= 2) {
      int opcode = static_cast<unsigned char>(pending_[0]) & 0x0F;
      std::size_t len = static_cast<unsigned char>(pending_[1]) & 0x7F;
      std::size_t header = 2;
      // A length of 126 means that the real one follows in two bytes, high byte first: 01 00 gives
      // 256. Until those bytes are in, header stays 2 and the check below sends the loop back to
      // read.
      if (len == 126 && pending_.size() >= 4) {
        len = (static_cast<std::size_t>(static_cast<unsigned char>(pending_[2])) << 8) |
              static_cast<unsigned char>(pending_[3]);
        header = 4;
      }
      if (len < 126 || header == 4) {
        if (pending_.size() >= header + len) {
          std::string payload = pending_.substr(header, len);
          pending_.erase(0, header + len);
          return std::make_pair(opcode, payload);
        }
      }
    }
    if (!ReadMore(fd_, pending_, deadline)) return Fail("no complete WebSocket frame");
  }
}

// Reads until the peer closes or the time is up, so a server that keeps the connection open costs
// the full timeout. What has arrived by then is returned as success, even if it is empty.
Result<std::string> RawExchange(const std::string& address, const std::string& bytes, int timeout_ms) {
  auto fd = ConnectTcp(address);
  if (!fd) return std::unexpected(fd.error());
  if (auto r = SendAll(*fd, bytes); !r) {
    ::close(*fd);
    return std::unexpected(r.error());
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string out;
  while (ReadMore(*fd, out, deadline)) {
  }
  ::close(*fd);
  return out;
}

}  // namespace korvel::testing

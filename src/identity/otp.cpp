/*
 * Runs the one-time-password dialogue for operations that Central answers with a challenge.
 * AnswerOTPChallenge shows the challenge, then alternates between the dialog's prompt and verify
 * callbacks until a code is accepted or an error ends it. PromptUserForOTP reads the terminal and
 * VerifyOTP posts the code as the identity in the context. The parts are joined by error text:
 * codes found in the message decide whether to ask again or stop.
 */
#include "identity/otp.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/colour.h"
#include "domain/text.h"
#include "identity/central_request.h"
#include "identity/identity_call.h"
#include "identity/request_context.h"
#include "identity/url.h"

namespace korvel::identity {
namespace {

constexpr std::string_view kOTPRequired = "auth.otp_required";
constexpr std::string_view kOTPVerifyFailed = "auth.otp_verify_failed";
constexpr std::string_view kOTPChallengeExpired = "auth.otp_challenge_expired";

// Searches the whole text, so a code is still found after callers have put their own prefixes
// before it.
bool TextContains(const Error& err, std::string_view code) { return err.Text().find(code) != std::string::npos; }

// <protocol>://<address>/api/auth/otp, checked: the verification must go to
// Central and nowhere else.
Result<std::string> OTPVerifyURL(const URLResolver& resolver) {
  const std::string raw(domain::TrimSpace(resolver.URL("/auth/otp")));
  if (raw.empty()) return Fail(ErrorCondition::kInvalidInput, "url is blank");
  auto parsed = ParseURL(raw);
  if (!parsed) return FailWrap(parsed.error(), "parse url");
  // A relative or incomplete address can parse without error, so scheme and host are required
  // separately.
  if (parsed->scheme.empty() || parsed->host.empty()) return Fail(ErrorCondition::kInvalidInput, "url is invalid");
  return parsed->String();
}

// A failed write of the dialogue leaves the operator without the question;
// the dialogue cannot go on without it.
Result<> WriteRed(logging::Writer& out, std::string_view text) { return out.Write(Red(text) + "\n"); }

}  // namespace

bool IsOTPRequired(const Error& err) { return TextContains(err, kOTPRequired); }
bool IsOTPVerifyFailed(const Error& err) { return TextContains(err, kOTPVerifyFailed); }
bool IsOTPChallengeExpired(const Error& err) { return TextContains(err, kOTPChallengeExpired); }

std::optional<std::string> PromptUserForOTP(logging::Writer& out, int in_fd) {
  if (!out.Write("Enter OTP code or press Ctrl+C to cancel: ")) return std::nullopt;
  std::string line;
  bool complete = false;
  // Reads single bytes so that nothing after the newline is taken from the descriptor. The limit
  // is tested before each read, so a line of exactly kMaxOTPLineBytes still has room for its
  // newline.
  while (!complete && line.size() <= kMaxOTPLineBytes) {
    char c = 0;
    const ssize_t n = ::read(in_fd, &c, 1);
    // A signal that interrupts the read is no end of input; the bytes read so far are kept.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.push_back(c);
    complete = c == '\n';
  }
  // End of input, a read error and an overlong line all land here. A partial line is dropped,
  // never sent as a code.
  if (!complete) {
    (void)out.Write("\n");
    return std::nullopt;
  }
  // Pressing Enter alone gives an empty text, not nullopt: the dialogue asks again for the first
  // and cancels on the second.
  return std::string(domain::TrimSpace(line));
}

Result<> VerifyOTP(const Context& ctx, const net::HttpClient& http, const URLResolver* resolver,
                   std::string_view code) {
  // The text carries the verify-failed code, so the dialogue treats a blank code as a wrong one
  // and asks again.
  if (domain::IsBlank(code)) return Fail(ErrorCondition::kInvalidInput, "auth.otp_verify_failed: empty otp code");
  if (resolver == nullptr) return Fail("url resolver is nil");
  const auto acting = FromContext(ctx);
  if (!acting) return Fail(ErrorCondition::kUnauthenticated, "no identity in context");
  auto url = OTPVerifyURL(*resolver);
  if (!url) return FailWrap(url.error(), "build otp verify url");

  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  request.timeout = kIdentityCallTimeout;
  try {
    request.body = nlohmann::json{{"otp", std::string(code)}}.dump();
  } catch (const nlohmann::json::exception& e) {
    // Typed bytes that are not UTF-8 cannot travel as JSON text.
    return FailWrap(Error(e.what(), ErrorCondition::kInvalidInput), "marshal otp verify request");
  }
  request.headers.Set("Content-Type", "application/json");
  if (auto set = SetBearerAuthorization(&request, acting->token_string); !set) {
    return FailWrap(set.error(), "set authorization header");
  }
  auto response = http.Do(ctx, request);
  if (!response) return FailWrap(response.error(), "verify otp request failed");
  if (!response->IsSuccess()) return Fail(ResponseError(*response, "otp verify"));
  return Ok();
}

Result<> PrintOTPRequiredMessage(logging::Writer& out, const Error& err) {
  // text and message are views into this string, so it has to live until the write.
  const std::string full = err.Text();
  const std::string_view text = domain::TrimSpace(full);
  if (text.empty()) return Ok();
  std::string_view message = text;
  // Only a leading code is cut off: "auth.otp_required: Use your app" prints "Use your app", and
  // the bare code prints "otp required". "login: auth.otp_required" has another prefix and is
  // printed whole.
  if (const auto colon = text.find(": "); colon != std::string_view::npos) {
    if (domain::TrimSpace(text.substr(0, colon)) == kOTPRequired) message = domain::TrimSpace(text.substr(colon + 2));
  } else if (text == kOTPRequired) {
    message = "otp required";
  }
  if (domain::IsBlank(message)) return Ok();
  return out.Write("Performing admin operations requires two factor authentication.\n" + std::string(message) + "\n");
}

Result<> AnswerOTPChallenge(const Context& ctx, const URLResolver* resolver, const Error& challenge,
                            const OTPDialog& dialog) {
  if (dialog.out == nullptr || !dialog.prompt || !dialog.verify) return Fail("otp dialog is incomplete");
  logging::Writer& out = *dialog.out;
  if (auto shown = PrintOTPRequiredMessage(out, challenge); !shown) return shown;
  // An empty or wrong code leads to another round, without a limit on attempts here. Success,
  // cancelling, expiry, a failed write or any other error leaves the loop.
  while (true) {
    std::optional<std::string> code = dialog.prompt(out);
    if (!code) return Fail(ErrorCondition::kCancelled, "otp entry cancelled");
    if (code->empty()) {
      if (auto shown = WriteRed(out, "No OTP code entered. Please enter a code."); !shown) return shown;
      continue;
    }
    auto verified = dialog.verify(ctx, resolver, *code);
    if (verified) return Ok();
    // Expiry is tested before a wrong code, so an error carrying both codes ends the dialogue; a
    // new code cannot answer an expired challenge.
    if (IsOTPChallengeExpired(verified.error())) {
      if (auto shown = WriteRed(out, "OTP challenge expired. Please start a new challenge."); !shown) return shown;
      // exit is optional and may return, so the error below is still needed to stop the caller.
      if (dialog.exit) dialog.exit();
      return Fail(ErrorCondition::kDeadlineExceeded, "otp challenge expired");
    }
    if (IsOTPVerifyFailed(verified.error())) {
      if (auto shown = WriteRed(out, "OTP verification failed. Please try again."); !shown) return shown;
      continue;
    }
    // Other failures, such as a lost connection, are not the operator's typing and go back
    // unchanged.
    return verified;
  }
}

}  // namespace korvel::identity

// One-time-password challenges of Korvel Central: Central may answer an
// administrator operation with the problem "auth.otp_required" instead of
// its result. WithOTPRetry wraps one operation in the dialogue that follows:
// the notice, a prompt for the code, its verification on behalf of the
// acting administrator and, once Central accepts it, the operation again.
// Runs on the command's thread and blocks on standard input; holds no state
// between calls (Central keeps the challenge).
#pragma once

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "identity/url_resolver.h"
#include "logging/writer.h"
#include "net/http_client.h"

namespace korvel::identity {

// True when the error's full text contains the code "auth.otp_required"
// ("auth.otp_verify_failed", "auth.otp_challenge_expired") anywhere, so
// that the code is found inside wrapped errors too.
bool IsOTPRequired(const Error& err);
bool IsOTPVerifyFailed(const Error& err);
bool IsOTPChallengeExpired(const Error& err);

// The longest line the prompt accepts; a longer one is not a code, and
// reading stops there instead of growing without bound.
inline constexpr std::size_t kMaxOTPLineBytes = 1024;

// Writes "Enter OTP code or press Ctrl+C to cancel: " to out, reads one
// line from in_fd byte by byte (nothing beyond the line break is consumed,
// so codes typed ahead stay for the next prompt) and returns it without
// surrounding white space. End of input before a line break, a read error
// or a line longer than kMaxOTPLineBytes writes a line break to out and
// returns nullopt (cancelled).
std::optional<std::string> PromptUserForOTP(logging::Writer& out, int in_fd = STDIN_FILENO);

// Sends code to Central (POST <api>/auth/otp, {"otp": code}) with the
// bearer token of the identity ctx carries. The request is bound to ctx: a
// stop of ctx ends it at once. Errors, in order: "auth.otp_verify_failed:
// empty otp code" (blank code, invalid input), "url resolver is nil", "no
// identity in context", "build otp verify url: ...", "set authorization
// header: ...", "verify otp request failed: <transport error>", and for a
// status outside 200-299 the problem of the answer (ResponseError with
// "otp verify"), so a wrong code reads "auth.otp_verify_failed: ...".
Result<> VerifyOTP(const Context& ctx, const net::HttpClient& http, const URLResolver* resolver, std::string_view code);

// The replaceable steps of the dialogue. The command layer supplies them;
// tests script them.
struct OTPDialog {
  // Where the notice, the prompt and the red messages go.
  logging::Writer* out = nullptr;
  // Asks for a code; nullopt when the operator cancelled.
  std::function<std::optional<std::string>(logging::Writer& out)> prompt;
  // Verifies a code at Central on behalf of ctx's identity.
  std::function<Result<>(const Context& ctx, const URLResolver* resolver, std::string_view code)> verify;
  // Called after the red notice of an expired challenge; the command layer
  // ends the process there. When it is empty or returns, the dialogue
  // fails with "otp challenge expired".
  std::function<void()> exit;
};

// Prints the challenge notice of err to out: nothing when err's text is
// blank; otherwise "Performing admin operations requires two factor
// authentication." and the message on the next line: the detail after
// "auth.otp_required: ", "otp required" for the bare code, else the whole
// text.
Result<> PrintOTPRequiredMessage(logging::Writer& out, const Error& err);

// The dialogue for one challenge err: notice, prompt (again after an empty
// code or a wrong one), verification. Ok once Central accepted a code.
// Errors: "otp entry cancelled" (cancelled), "otp challenge expired" (when
// the exit function returns), a verification error of another kind as it
// is, "otp dialog is incomplete" when a step is missing.
Result<> AnswerOTPChallenge(const Context& ctx, const URLResolver* resolver, const Error& challenge,
                            const OTPDialog& dialog);

// Runs operation (a callable returning Result<T>); while it fails with a
// challenge, answers it and runs the operation again. Any other error is
// returned unchanged, as is an error of the dialogue. There is no limit on
// codes or repetitions: the operation runs again only after a successful
// verification.
template <typename Operation>
auto WithOTPRetry(const Context& ctx, const URLResolver* resolver, Operation&& operation, const OTPDialog& dialog)
    -> decltype(operation()) {
  while (true) {
    auto result = operation();
    if (result || !IsOTPRequired(result.error())) return result;
    if (auto answered = AnswerOTPChallenge(ctx, resolver, result.error(), dialog); !answered) {
      return Fail(std::move(answered.error()));
    }
  }
}

}  // namespace korvel::identity

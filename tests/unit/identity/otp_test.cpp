// The one-time-password dialogue: recognising the codes, the notice, the
// prompt on a pipe, the verification against a loopback server standing in
// for Central (request, answers, guards, a stop of the caller's context),
// and WithOTPRetry with scripted prompt, verify and exit steps.
#include "identity/otp.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/colour.h"
#include "identity/request_context.h"
#include "logging/writer.h"
#include "net/curl_http_client.h"
#include "test_support/http_server.h"

namespace korvel::identity {
namespace {

using korvel::testing::Always;
using korvel::testing::SilentServer;
using korvel::testing::TestHttpServer;
using korvel::testing::TestResponse;

TestResponse Answer(int status, std::string body, std::string content_type = "application/json",
                    std::string reason = "") {
  TestResponse response;
  response.status = status;
  response.reason = std::move(reason);
  response.body = std::move(body);
  response.content_type = std::move(content_type);
  return response;
}

constexpr const char* kRequired = "auth.otp_required: a one-time password is required for this operation";
constexpr const char* kNotice = "Performing admin operations requires two factor authentication.\n";
constexpr const char* kPrompt = "Enter OTP code or press Ctrl+C to cancel: ";

class PlainOutput : public ::testing::Test {
 protected:
  void SetUp() override { OverrideColorForTesting(false); }
  void TearDown() override { OverrideColorForTesting(std::nullopt); }
};

TEST(OTPCodesTest, AreFoundAnywhereInTheText) {
  struct Case {
    const char* text;
    bool required, failed, expired;
  };
  const Case cases[] = {
      {"auth.otp_required", true, false, false},
      {kRequired, true, false, false},
      {"refresh identity is not possible: auth.otp_required: code please", true, false, false},
      {"auth.otp_verify_failed: the one-time password is wrong", false, true, false},
      {"auth.otp_challenge_expired", false, false, true},
      {"otp verify failed with status code 500 Internal Server Error", false, false, false},
      {"AUTH.OTP_REQUIRED", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Error err(c.text);
    EXPECT_EQ(IsOTPRequired(err), c.required);
    EXPECT_EQ(IsOTPVerifyFailed(err), c.failed);
    EXPECT_EQ(IsOTPChallengeExpired(err), c.expired);
  }
  EXPECT_TRUE(IsOTPRequired(Wrap(Wrap(Error("auth.otp_required"), "refresh identity is not possible"), "renew")));
}

TEST(OTPNoticeTest, ShowsTheDetailTheBareCodeOrTheWholeText) {
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {"auth.otp_required: code please", std::string(kNotice) + "code please\n"},
      {"  auth.otp_required :  code please  ", std::string(kNotice) + "code please\n"},
      {"auth.otp_required", std::string(kNotice) + "otp required\n"},
      {"refresh identity is not possible: auth.otp_required: D",
       std::string(kNotice) + "refresh identity is not possible: auth.otp_required: D\n"},
      {"auth.otp_required:    ", std::string(kNotice) + "auth.otp_required:\n"},
      {"  \n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    logging::StringWriter out;
    ASSERT_TRUE(PrintOTPRequiredMessage(out, Error(c.text)));
    EXPECT_EQ(out.Contents(), c.want);
  }
}

// A pipe whose write end is filled with input and then closed.
class InputPipe {
 public:
  explicit InputPipe(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    writer_ = std::jthread([fd = fds[1], input] {
      std::size_t done = 0;
      while (done < input.size()) {
        const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  ~InputPipe() {
    writer_.join();
    ::close(read_);
  }
  int fd() const { return read_; }

 private:
  int read_ = -1;
  std::jthread writer_;
};

TEST(PromptUserForOTPTest, ReadsOneLineAtATimeAndLeavesTheRest) {
  InputPipe input(" 123 456 \r\n\nlast\n");
  logging::StringWriter out;
  EXPECT_EQ(PromptUserForOTP(out, input.fd()), "123 456");
  EXPECT_EQ(PromptUserForOTP(out, input.fd()), "");
  EXPECT_EQ(PromptUserForOTP(out, input.fd()), "last");
  EXPECT_EQ(PromptUserForOTP(out, input.fd()), std::nullopt);
  EXPECT_EQ(out.Contents(), std::string(kPrompt) + kPrompt + kPrompt + kPrompt + "\n");
}

TEST(PromptUserForOTPTest, EndOfInputBeforeALineBreakAndOverlongLinesCancel) {
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"closed at once", ""},
      {"code without line break", "123456"},
      {"a line longer than any code", std::string(kMaxOTPLineBytes + 1, '7') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputPipe input(c.input);
    logging::StringWriter out;
    EXPECT_EQ(PromptUserForOTP(out, input.fd()), std::nullopt);
    EXPECT_EQ(out.Contents(), std::string(kPrompt) + "\n");
  }
}

// --- VerifyOTP against a loopback Central ---

class VerifyOTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_->central_protocol = "http";
    config_->central_address = server_.Address();
    domain::Identity admin;
    admin.subject = "admin-1";
    admin.token_string = "admin.token.signature";
    ctx_ = WithIdentity(Context(), &admin);
  }

  TestHttpServer server_{Always(Answer(204, ""))};
  std::shared_ptr<config::KorvelAgentConfig> config_ = std::make_shared<config::KorvelAgentConfig>();
  URLResolver resolver_{config_};
  net::CurlHttpClient http_;
  Context ctx_;
};

TEST_F(VerifyOTPTest, PostsTheCodeWithTheAdministratorsBearerToken) {
  ASSERT_TRUE(VerifyOTP(ctx_, http_, &resolver_, "246810"));
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/auth/otp");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer admin.token.signature");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"otp":"246810"})");
}

TEST_F(VerifyOTPTest, AnswersBecomeErrorsThatCarryTheirCode) {
  auto problem = [](const char* code, const char* detail) {
    return Answer(
        403,
        nlohmann::json{{"type", std::string("urn:korvel:") + code}, {"title", "Forbidden"}, {"detail", detail}}.dump(),
        "application/problem+json");
  };
  struct Case {
    const char* name;
    TestResponse response;
    std::string want;  // empty: success
    ErrorCondition condition = ErrorCondition::kNone;
  };
  const Case cases[] = {
      {"accepted with a body", Answer(200, "{\"ignored\":true}"), ""},
      {"wrong code", problem("auth.otp_verify_failed", "the one-time password is wrong"),
       "auth.otp_verify_failed: the one-time password is wrong", ErrorCondition::kForbidden},
      {"expired challenge", problem("auth.otp_challenge_expired", ""), "auth.otp_challenge_expired",
       ErrorCondition::kForbidden},
      {"500 without body", Answer(500, ""), "otp verify failed with status code 500 Internal Server Error",
       ErrorCondition::kUnavailable},
      {"HTML error page", Answer(502, "<html><body>Bad Gateway</body></html>", "text/html", "Bad Gateway"),
       "otp verify failed with status code 502 Bad Gateway", ErrorCondition::kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetHandler(Always(c.response));
    auto verified = VerifyOTP(ctx_, http_, &resolver_, "246810");
    if (c.want.empty()) {
      EXPECT_TRUE(verified) << verified.error().Text();
      continue;
    }
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().Text(), c.want);
    EXPECT_TRUE(verified.error().Is(c.condition)) << ConditionName(verified.error().Condition());
  }
}

TEST_F(VerifyOTPTest, GuardsComeBeforeAnyRequest) {
  auto no_token = std::make_shared<domain::Identity>();
  no_token->subject = "admin-1";
  struct Case {
    const char* name;
    std::function<Result<>()> call;
    std::string want;
  };
  auto blank = std::make_shared<config::KorvelAgentConfig>();
  auto no_host = std::make_shared<config::KorvelAgentConfig>();
  no_host->central_protocol = "http";
  auto bad = std::make_shared<config::KorvelAgentConfig>();
  bad->central_protocol = "http";
  bad->central_address = "central host";
  const URLResolver blank_resolver(blank), no_host_resolver(no_host), bad_resolver(bad);
  const Case cases[] = {
      {"blank code", [&] { return VerifyOTP(ctx_, http_, &resolver_, " \t"); },
       "auth.otp_verify_failed: empty otp code"},
      {"no resolver", [&] { return VerifyOTP(ctx_, http_, nullptr, "1"); }, "url resolver is nil"},
      {"no identity", [&] { return VerifyOTP(Context(), http_, &resolver_, "1"); }, "no identity in context"},
      {"no scheme or host", [&] { return VerifyOTP(ctx_, http_, &blank_resolver, "1"); },
       "build otp verify url: parse url: parse \":///api/auth/otp\": missing protocol scheme"},
      {"no host", [&] { return VerifyOTP(ctx_, http_, &no_host_resolver, "1"); },
       "build otp verify url: url is invalid"},
      {"unparsable", [&] { return VerifyOTP(ctx_, http_, &bad_resolver, "1"); },
       "build otp verify url: parse url: parse \"http://central host/api/auth/otp\": invalid character \" \" in host "
       "name"},
      {"blank token", [&] { return VerifyOTP(WithIdentity(Context(), no_token), http_, &resolver_, "1"); },
       "set authorization header: bearer token is missing"},
      {"not UTF-8", [&] { return VerifyOTP(ctx_, http_, &resolver_, "\xff\xfe"); }, "marshal otp verify request: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = c.call();
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().Text().substr(0, c.want.size()), c.want) << verified.error().Text();
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(VerifyOTPTest, AStopOfTheCallersContextEndsTheRequestAtOnce) {
  SilentServer silent;
  config_->central_address = silent.Address();
  auto cancellable = ctx_.WithCancel();
  std::promise<Result<>> answered;
  std::jthread caller([&] { answered.set_value(VerifyOTP(cancellable.context, http_, &resolver_, "246810")); });
  ASSERT_TRUE(silent.WaitForConnection(std::chrono::seconds(10)));
  cancellable.cancel.Cancel();
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  Result<> verified = future.get();
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().Is(ErrorCondition::kCancelled));
  EXPECT_EQ(verified.error().Text(),
            "verify otp request failed: Post \"http://" + silent.Address() + "/api/auth/otp\": context canceled");
}

// --- WithOTPRetry with scripted steps ---

// Codes the "operator" types (nullopt: end of input) and Central's answers
// to their verification, in order; records every step.
struct Script {
  std::deque<std::optional<std::string>> codes;
  std::deque<Result<>> verdicts;
  std::deque<Result<std::string>> operation_answers;
  std::vector<std::string> steps;
  int exits = 0;
  logging::StringWriter out;

  OTPDialog Dialog() {
    OTPDialog dialog;
    dialog.out = &out;
    dialog.prompt = [this](logging::Writer& w) -> std::optional<std::string> {
      (void)w.Write("<prompt>");
      steps.push_back("prompt");
      if (codes.empty()) return std::nullopt;
      auto code = codes.front();
      codes.pop_front();
      return code;
    };
    dialog.verify = [this](const Context& ctx, const URLResolver*, std::string_view code) -> Result<> {
      auto acting = FromContext(ctx);
      steps.push_back("verify " + std::string(code) + " as " + (acting ? acting->subject : "-"));
      if (verdicts.empty()) return Fail("no verdict scripted");
      auto verdict = verdicts.front();
      verdicts.pop_front();
      return verdict;
    };
    dialog.exit = [this] { ++exits; };
    return dialog;
  }

  Result<std::string> Operation() {
    steps.push_back("operation");
    if (operation_answers.empty()) return Fail("no answer scripted");
    auto answer = operation_answers.front();
    operation_answers.pop_front();
    return answer;
  }
};

class WithOTPRetryTest : public PlainOutput {
 protected:
  Result<std::string> Run(Script& script) {
    return WithOTPRetry(
        ctx_, nullptr, [&] { return script.Operation(); }, script.Dialog());
  }

  Context ctx_ = [] {
    domain::Identity admin;
    admin.subject = "admin-1";
    admin.token_string = "t";
    return WithIdentity(Context(), &admin);
  }();
};

TEST_F(WithOTPRetryTest, WithoutAChallengeTheOperationRunsOnceAndNothingIsPrinted) {
  Script script;
  script.operation_answers = {Result<std::string>("app-1")};
  EXPECT_EQ(Run(script).value(), "app-1");
  EXPECT_EQ(script.steps, (std::vector<std::string>{"operation"}));
  EXPECT_EQ(script.out.Contents(), "");

  Script failing;
  failing.operation_answers = {Result<std::string>(Fail(ErrorCondition::kNotFound, "remove app failed"))};
  auto failed = Run(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "remove app failed");
  EXPECT_TRUE(failed.error().Is(ErrorCondition::kNotFound));
  EXPECT_EQ(failing.out.Contents(), "");
}

TEST_F(WithOTPRetryTest, EmptyAndWrongCodesAskAgainUntilTheRightOneRepeatsTheOperationOnce) {
  Script script;
  script.operation_answers = {Result<std::string>(Fail(ErrorCondition::kForbidden, kRequired)),
                              Result<std::string>("app-1")};
  script.codes = {"", "000000", "246810"};
  script.verdicts = {Result<>(Fail("auth.otp_verify_failed: the one-time password is wrong")), Ok()};
  EXPECT_EQ(Run(script).value(), "app-1");
  EXPECT_EQ(script.steps, (std::vector<std::string>{"operation", "prompt", "prompt", "verify 000000 as admin-1",
                                                    "prompt", "verify 246810 as admin-1", "operation"}));
  EXPECT_EQ(script.out.Contents(), std::string(kNotice) +
                                       "a one-time password is required for this operation\n"
                                       "<prompt>No OTP code entered. Please enter a code.\n"
                                       "<prompt>OTP verification failed. Please try again.\n"
                                       "<prompt>");
}

TEST_F(WithOTPRetryTest, AChallengeAfterEveryVerificationIsAnsweredEachTime) {
  Script script;
  script.operation_answers = {Result<std::string>(Fail("auth.otp_required")),
                              Result<std::string>(Fail("refresh identity is not possible: auth.otp_required: D")),
                              Result<std::string>("admin-2")};
  script.codes = {"1", "2"};
  script.verdicts = {Ok(), Ok()};
  EXPECT_EQ(Run(script).value(), "admin-2");
  EXPECT_EQ(script.out.Contents(), std::string(kNotice) + "otp required\n<prompt>" + kNotice +
                                       "refresh identity is not possible: auth.otp_required: D\n<prompt>");
}

TEST_F(WithOTPRetryTest, EndsOfTheDialogue) {
  struct Case {
    const char* name;
    std::deque<std::optional<std::string>> codes;
    std::deque<Result<>> verdicts;
    bool with_exit;
    std::string want_error;
    ErrorCondition want_condition;
    std::string want_tail;  // end of the output
    int want_exits;
  };
  const Case cases[] = {
      {"end of input", {}, {}, true, "otp entry cancelled", ErrorCondition::kCancelled, "<prompt>", 0},
      {"expired challenge",
       {"246810"},
       {Result<>(Fail("auth.otp_challenge_expired: the one-time password challenge has expired"))},
       true,
       "otp challenge expired",
       ErrorCondition::kDeadlineExceeded,
       "<prompt>OTP challenge expired. Please start a new challenge.\n",
       1},
      {"expired challenge without exit function",
       {"246810"},
       {Result<>(Fail("auth.otp_challenge_expired"))},
       false,
       "otp challenge expired",
       ErrorCondition::kDeadlineExceeded,
       "<prompt>OTP challenge expired. Please start a new challenge.\n",
       0},
      {"verification fails otherwise",
       {"246810"},
       {Result<>(Fail(ErrorCondition::kUnavailable, "otp verify failed with status code 500 Internal Server Error"))},
       true,
       "otp verify failed with status code 500 Internal Server Error",
       ErrorCondition::kUnavailable,
       "<prompt>",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.operation_answers = {Result<std::string>(Fail(kRequired))};
    script.codes = c.codes;
    script.verdicts = c.verdicts;
    OTPDialog dialog = script.Dialog();
    if (!c.with_exit) dialog.exit = nullptr;
    auto result = WithOTPRetry(
        ctx_, nullptr, [&] { return script.Operation(); }, dialog);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.want_error);
    EXPECT_TRUE(result.error().Is(c.want_condition));
    EXPECT_TRUE(script.out.Contents().ends_with(c.want_tail)) << script.out.Contents();
    EXPECT_EQ(script.exits, c.want_exits);
    EXPECT_EQ(std::count(script.steps.begin(), script.steps.end(), "operation"), 1) << "never repeated";
  }
}

TEST(OTPRedMessagesTest, AreRedOnlyWhenColourIsEnabled) {
  for (bool colour : {true, false}) {
    SCOPED_TRACE(colour);
    OverrideColorForTesting(colour);
    Script script;
    script.operation_answers = {Result<std::string>(Fail(kRequired))};
    script.codes = {""};
    WithOTPRetry(
        Context(), nullptr, [&] { return script.Operation(); }, script.Dialog())
        .error();
    const std::string message = "No OTP code entered. Please enter a code.";
    EXPECT_NE(script.out.Contents().find(colour ? "\x1b[31m" + message + "\x1b[0m\n" : message + "\n"),
              std::string::npos)
        << script.out.Contents();
  }
  OverrideColorForTesting(std::nullopt);
}

TEST(OTPDialogTest, AnIncompleteDialogueIsAnError) {
  OTPDialog dialog;
  auto result = WithOTPRetry(
      Context(), nullptr, [] { return Result<int>(Fail("auth.otp_required")); }, dialog);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "otp dialog is incomplete");
}

}  // namespace
}  // namespace korvel::identity

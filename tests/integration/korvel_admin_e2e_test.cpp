// End to end: the administrator and app credential commands of the real
// korvel binary against the Central double, once started with --otp (every
// administrator operation is challenged) and once without. Like the
// identity end-to-end test, the suite runs twice from CTest: with
// gnome-keyring's Secret Service on a private D-Bus session
// (KORVEL_E2E_CREDENTIALS=secret-service) and with the credential fallback
// file (KORVEL_E2E_CREDENTIALS=fallback). Every output and every file under
// the log and configuration directories is searched for every token the
// run saw: none may appear.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "identity/credentials.h"
#include "integration/central_sim_fixture.h"
#include "integration/http_test_client.h"
#include "logging/logger_factory.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "unit/util/tmux_session.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Outcome = ProcessOutcome;

constexpr const char* kCode = "246810";
// These texts are compared character by character with what the binary prints, so a change of
// wording there has to be made here too. The prompt ends in a blank without a line break.
constexpr const char* kNotice = "Performing admin operations requires two factor authentication.\n";
constexpr const char* kPrompt = "Enter OTP code or press Ctrl+C to cancel: ";
constexpr const char* kAdminWarning =
    "\n!!!\nYou absolutely have to treat the admin token as a secret.\nOnly the intended person is allowed to get "
    "it!\n!!!\n\n";
constexpr const char* kAppWarning =
    "\n!!!\nYou absolutely have to treat the app token as a secret.\nDo not give it to someone else and do not "
    "store it, except of presenting it to the target app!\n!!!\n\n";

// Only the exact value "secret-service" selects the keyring; unset or different means the fallback
// file.
bool SecretServiceMode() {
  const char* mode = std::getenv("KORVEL_E2E_CREDENTIALS");
  return mode != nullptr && std::string(mode) == "secret-service";
}

// Counts matches that do not overlap and returns the number as text, to be compared with "0" or
// "1". The searched text must not be empty: the position would then never advance and the loop
// would not end.
std::string Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return std::to_string(n);
}

// State shared by all tests of the suite. Members are destroyed in reverse order, so the home
// directory, declared first, goes last, after the credential store and the doubles.
struct Suite {
  TempDir home{"korvel-admin-e2e-home"};
  std::string bus;
  std::unique_ptr<CentralSim> otp_sim;    // --otp: every admin operation is challenged
  std::unique_ptr<CentralSim> plain_sim;  // no one-time passwords
  std::unique_ptr<identity::credentials::Store> credentials;
};
// Null outside the suite's lifetime; SetUp checks it before each test.
Suite* suite = nullptr;

class KorvelAdminE2ETest : public ::testing::Test {
 protected:
  // The order matters: the environment is set first, because the credential store created at the
  // end belongs to this process and must be the same one the binary finds through Env(). A failed
  // ASSERT only leaves this function with the suite partly filled, which is why SetUp looks at
  // both doubles again.
  static void SetUpTestSuite() {
    suite = new Suite;
    ASSERT_FALSE(suite->home.path().empty());
    ::setenv("HOME", suite->home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (suite->home / ".config").c_str(), 1);
    if (SecretServiceMode()) {
      const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      ASSERT_NE(bus, nullptr) << "the secret-service run needs a session bus (dbus-run-session)";
      suite->bus = bus;
    } else {
      // Names a socket in the temporary home that nobody creates, so that the fallback run cannot
      // reach the session bus of the user who runs the tests.
      suite->bus = "unix:path=" + (suite->home / "no-session-bus").string();
      ::setenv("DBUS_SESSION_BUS_ADDRESS", suite->bus.c_str(), 1);
    }
    auto otp = CentralSim::Start({.tls = true, .otp = kCode});
    ASSERT_TRUE(otp) << otp.error().Text();
    suite->otp_sim = std::move(*otp);
    auto plain = CentralSim::Start({.tls = true});
    ASSERT_TRUE(plain) << plain.error().Text();
    suite->plain_sim = std::move(*plain);
    auto store = identity::credentials::NewStore(std::make_shared<logging::LoggerFactoryAdapter>());
    ASSERT_TRUE(store) << store.error().Text();
    suite->credentials = std::move(*store);
  }

  static void TearDownTestSuite() {
    if (suite == nullptr) return;
    // Goes over the addresses of the two pointers and skips a double that did not start.
    for (auto* sim : {&suite->otp_sim, &suite->plain_sim}) {
      if (*sim) {
        EXPECT_TRUE((*sim)->Stop());
      }
    }
    delete suite;
    suite = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(suite, nullptr);
    ASSERT_TRUE(suite->otp_sim && suite->plain_sim);
    ASSERT_FALSE(config_dir_.path().empty() || log_dir_.path().empty() || work_dir_.path().empty());
  }

  // Tokens never reach the console, a log file or the configuration.
  void TearDown() override {
    // Pairs of a place, for the failure message, and the text found there. The work directory is
    // left out on purpose, since the commands write their token files into it.
    std::vector<std::pair<std::string, std::string>> places;
    for (std::size_t i = 0; i < transcript_.size(); ++i)
      places.emplace_back(transcript_[i].first, transcript_[i].second);
    for (const fs::path& dir : {log_dir_.path(), config_dir_.path()}) {
      std::error_code ec;
      // With the error code a directory that cannot be opened gives an empty range instead of an
      // exception.
      for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
        if (entry.is_regular_file()) places.emplace_back(entry.path().string(), ReadFile(entry.path()));
      }
    }
    ASSERT_FALSE(tokens_.empty());
    for (const std::string& token : tokens_) {
      // An empty token would be found in every text and a very short one by chance, so both end
      // the search here.
      ASSERT_GT(token.size(), 20u);
      // The part from the last dot on, so "aaa.bbb.ccc" gives ".ccc". It is searched on its own to
      // catch a token that was printed only in part.
      const std::string signature = token.substr(token.rfind('.'));
      for (const auto& [where, text] : places) {
        // Comparing positions keeps the token itself out of the failure message, which names only
        // the place.
        EXPECT_EQ(text.find(token), std::string::npos) << "a token appears in " << where;
        EXPECT_EQ(text.find(signature), std::string::npos) << "a signature appears in " << where;
      }
    }
  }

  // Needs sim_, so NewAgent must have run before the first command. The home directory is the
  // suite's, which lets tests share the credential store, while the configuration, log and work
  // directories belong to one test.
  std::vector<std::string> Env() const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
            "HOME=" + suite->home.str(),
            "XDG_CONFIG_HOME=" + (suite->home / ".config").string(),
            "KORVEL_CONFIG_DIR=" + config_dir_.str(),
            "KORVEL_LOG_DIR=" + log_dir_.str(),
            "SSL_CERT_FILE=" + sim_->CaFile().string(),
            "DBUS_SESSION_BUS_ADDRESS=" + suite->bus,
            "TMPDIR=" + work_dir_.str()};
  }

  // Both streams are recorded before the caller sees them, so TearDown searches them even when an
  // assertion ends the test early. The label is the first argument, for example "output of
  // app-register".
  Outcome Run(std::vector<std::string> argv, const std::optional<std::string>& input) {
    const std::string name = argv.size() > 1 ? argv[1] : argv[0];
    Outcome run = RunProcess(argv, {.env = Env(), .cwd = work_dir_.path(), .input = input});
    transcript_.emplace_back("output of " + name, run.out);
    transcript_.emplace_back("errors of " + name, run.err);
    return run;
  }

  // The binary with args; input is standard input (nullopt: /dev/null).
  Outcome Korvel(std::vector<std::string> args, const std::optional<std::string>& input = std::nullopt) {
    args.insert(args.begin(), KORVEL_BINARY_PATH);
    return Run(std::move(args), input);
  }

  // Talks to the double's test interface and not through the binary, so the answers, which may
  // hold tokens, do not enter the transcript. A null body is sent as no body; a failed transfer
  // fails the test and returns null.
  Json TestCall(const std::string& method, const std::string& path, const Json& body = nullptr,
                std::vector<std::string> headers = {}) {
    auto r = HttpCall(method, sim_->TestUrl(path), body.is_null() ? std::string() : body.dump(),
                      HttpOptions{.ca_file = sim_->CaFile().string(), .headers = std::move(headers)});
    EXPECT_TRUE(r && r->status >= 200 && r->status < 300) << path << ": " << (r ? r->body : r.error().Text());
    return r ? r->Json() : Json();
  }

  // A registered identity's token minted by the double; extra members go
  // into the mint request.
  std::string Mint(const std::string& subject, const std::string& role, Json extra = Json::object(),
                   std::vector<std::string> headers = {}) {
    // Subject and roles overwrite what extra holds, while a "register" given by the caller wins
    // over the default. The token is recorded, so every minted token takes part in the search of
    // TearDown.
    extra["subject"] = subject;
    extra["roles"] = Json::array({role});
    if (!extra.contains("register")) extra["register"] = true;
    std::string token = TestCall("POST", "/tokens", extra, std::move(headers))["token"].get<std::string>();
    tokens_.push_back(token);
    return token;
  }

  // Subjects registered at the double under a name (the double makes a
  // subject of the name and a random suffix).
  std::vector<std::string> Known(const std::string& kind, const std::string& name) {
    std::vector<std::string> subjects;
    const Json state = TestCall("GET", "/state");
    // Asks only the double that sim_ points to, so the same name on the other double does not
    // count.
    for (const auto& identity : state["identities"]) {
      if (identity["kind"] == kind && identity["name"] == name) {
        subjects.push_back(identity["subject"].get<std::string>());
      }
    }
    return subjects;
  }
  bool CentralKnows(const std::string& subject) {
    const Json state = TestCall("GET", "/state");
    for (const auto& identity : state["identities"]) {
      if (identity["subject"] == subject) return true;
    }
    return false;
  }

  // The number starts again in every test, so names are unique within one test only. The doubles
  // and the credential store live longer and meet "agent-fallback-1" again in the next test.
  std::string Unique(const std::string& what) {
    return what + (SecretServiceMode() ? "-keyring-" : "-fallback-") + std::to_string(++serial_);
  }

  // A registered agent on sim: its token in the credential store and a
  // configuration naming it (the configuration directory is this test's).
  void NewAgent(CentralSim& sim) {
    // Must come first, because Mint sends its request to sim_.
    sim_ = &sim;
    agent_ = Unique("agent");
    Store(agent_, Mint(agent_, "korvel"));
    // Replaces the whole file, so an admin_subject from an earlier import is gone and the next
    // import is not refused.
    WriteFile(config_dir_ / "korvel.yaml", "korvel:\n  subject: " + agent_ + "\n  central_address: " + sim.Address() +
                                               "\n  central_protocol: https\n  central_message_protocol: wss\n");
  }

  // NewAgent plus an administrator of its own, imported through the binary.
  void NewAgentWithAdmin(CentralSim& sim) {
    NewAgent(sim);
    admin_ = Unique("admin");
    const fs::path file = work_dir_ / "handed-over.token";
    // The line break at the end makes it look like a token file as the commands themselves write
    // it.
    WriteFile(file, Mint(admin_, "admin", {{"email", "ops@example.com"}}) + "\n");
    Outcome imported = Korvel({"admin-import", file.string()});
    // Ends only this helper; the calling test goes on and fails at its own checks.
    ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
    fs::remove(file);
  }

  void Store(const std::string& key, const std::string& token) {
    // Agent tokens lie under "korvel-agent" and administrator tokens under "korvel-agent-admin",
    // so the two lookups do not mix.
    auto stored = suite->credentials->Set("korvel-agent", key, token);
    ASSERT_TRUE(stored) << stored.error().Text();
  }
  // The administrator token stored for subject; empty when there is none.
  std::string StoredAdmin(const std::string& subject) {
    auto token = suite->credentials->Get("korvel-agent-admin", subject);
    // A failed lookup looks the same as a missing entry: both give an empty string.
    return token ? *token : std::string();
  }

  std::string AdminSubjectInConfig() {
    const std::string config = ReadFile(config_dir_ / "korvel.yaml");
    const auto at = config.find("admin_subject: ");
    if (at == std::string::npos) return {};
    // 15 is the length of "admin_subject: ". The rest of the line is the subject, so
    // "admin_subject: bob-1" gives "bob-1". Without a line break behind it the rest of the file is
    // taken.
    return config.substr(at + 15, config.find('\n', at) - at - 15);
  }

  // The token file the command wrote for subject: 0600, the token and one
  // line break; the token joins those searched for.
  std::string TokenFile(const std::string& subject) {
    std::string name = subject + ".token";
    // Repeats the naming rule expected of the binary: "ops:line-1" becomes "ops_line-1.token".
    for (char& c : name) {
      if (c == ':' || c == '/' || c == '\\') c = '_';
    }
    const fs::path path = work_dir_ / name;
    EXPECT_EQ(FileMode(path), 0600u) << path;
    const std::string content = ReadFile(path);
    // The first line break must also be the last character, which rules out a second line and a
    // missing break.
    EXPECT_TRUE(content.size() > 1 && content.back() == '\n' && content.find('\n') == content.size() - 1) << content;
    // For empty content size() - 1 wraps round to the largest value, and substr still returns an
    // empty string, which is not recorded.
    const std::string token = content.substr(0, content.size() - 1);
    if (!token.empty()) tokens_.push_back(token);
    return token;
  }

  // Both doubles are started with TLS, so the scheme is the same for either.
  std::string Issuer() const { return "https://" + sim_->Address(); }
  // The code for a challenged operation; nothing for the double without.
  std::optional<std::string> CodeIfChallenged() const {
    // The line break belongs to the answer: a code without it counts as a cancelled entry, as the
    // end-of-input test shows.
    return sim_ == suite->otp_sim.get() ? std::optional<std::string>(std::string(kCode) + "\n") : std::nullopt;
  }

  TempDir config_dir_{"korvel-admin-e2e-config"};
  TempDir log_dir_{"korvel-admin-e2e-log"};
  TempDir work_dir_{"korvel-admin-e2e-work"};
  // Not owned; points to one of the suite's doubles and is set by NewAgent.
  CentralSim* sim_ = nullptr;
  std::string agent_;
  std::string admin_;
  std::vector<std::pair<std::string, std::string>> transcript_;
  std::vector<std::string> tokens_;
  int serial_ = 0;
};

TEST_F(KorvelAdminE2ETest, ImportedAdministratorRegistersAnAppUnderAChallenge) {
  NewAgent(*suite->otp_sim);
  auto central_admin = suite->otp_sim->AdminToken();
  ASSERT_TRUE(central_admin) << central_admin.error().Text();
  // This token comes from the double and not through Mint, so it has to be added to the searched
  // ones by hand.
  tokens_.push_back(*central_admin);

  // Without a configured administrator the help offers the import but none of the commands that
  // need one. The same question after the import gives the full list.
  Outcome before = Korvel({"--help"});
  EXPECT_EQ(before.out.find("admin-refresh"), std::string::npos);
  EXPECT_NE(before.out.find("admin-import"), std::string::npos);

  const fs::path handed_over = suite->otp_sim->StateDir() / "admin.token";
  Outcome imported = Korvel({"admin-import", handed_over.string()});
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
  // The test does not choose this subject; it reads what the import wrote into the configuration.
  const std::string admin = AdminSubjectInConfig();
  ASSERT_FALSE(admin.empty());
  EXPECT_NE(imported.out.find("The admin token for " + admin + " on " + Issuer() +
                              " has been imported. Please delete the token file.\n"),
            std::string::npos)
      << imported.out;
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both tokens when they differ.
  EXPECT_TRUE(StoredAdmin(admin) == *central_admin) << "the imported token is stored";
  const fs::path fallback = suite->home / ".config" / "korvel" / "credentials_fallback.json";
  // The file must exist in the fallback run and must not in the keyring run, so a silent fall back
  // to the file is noticed.
  EXPECT_EQ(fs::exists(fallback), !SecretServiceMode()) << "the keyring, when there is one, holds the tokens";

  Outcome help = Korvel({"--help"});
  for (const char* name : {"admin-idy", "admin-import", "admin-refresh", "admin-register", "admin-remove",
                           "app-refresh", "app-register", "app-remove"}) {
    // The line break before and the blank after the name match only an entry at the start of a
    // line, not a mention inside a description.
    EXPECT_NE(help.out.find(std::string("\n") + name + " "), std::string::npos) << name;
  }

  Outcome idy = Korvel({"admin-idy"});
  ASSERT_EQ(idy.status, 0) << idy.err;
  EXPECT_NE(idy.out.find("The admin " + admin + ", configured on the Korvel " + agent_ +
                         ", has the following identity information:\n{"),
            std::string::npos)
      << idy.out;
  EXPECT_NE(idy.out.find("\"subject\": \"" + admin + "\""), std::string::npos);

  // A wrong code, an empty line, the right code: the registration runs
  // again once, after the accepted code.
  Outcome registered = Korvel({"app-register", "my-app"}, "000000\n\n" + std::string(kCode) + "\n");
  ASSERT_EQ(registered.status, 0) << registered.out << registered.err;
  const std::vector<std::string> apps = Known("app", "my-app");
  ASSERT_EQ(apps.size(), 1u);
  const std::string& app = apps[0];
  const std::string token_path = (work_dir_ / (app + ".token")).string();
  // Three input lines give three prompts but a single notice. Standard input is no terminal, so
  // nothing typed is echoed and each reply follows directly on its prompt.
  const std::string dialogue = std::string(kNotice) + "a one-time password is required for this operation\n" + kPrompt +
                               "OTP verification failed. Please try again.\n" + kPrompt +
                               "No OTP code entered. Please enter a code.\n" + kPrompt;
  const std::string outcome = "The app token for " + app + " on " + Issuer() + " has been registered.\n" + kAppWarning +
                              "The registered app token for " + app + " on " + Issuer() + " has been written to " +
                              token_path + "\n";
  EXPECT_TRUE(registered.out.ends_with(dialogue + outcome)) << registered.out;
  EXPECT_EQ(Count(registered.out, kNotice), "1");
  EXPECT_EQ(registered.err, "");
  EXPECT_FALSE(TokenFile(app).empty());

  // One administrator per agent: refused before the file is even read.
  Outcome second = Korvel({"admin-import", (work_dir_ / "does-not-exist.token").string()});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Error: an admin identity is already configured; remove the current admin identity first\n");
}

TEST_F(KorvelAdminE2ETest, ExpiredChallengeAndEndOfInputEndTheCommand) {
  NewAgentWithAdmin(*suite->otp_sim);
  // With a lifetime of 0 the challenge has run out before the code arrives. The code itself is
  // right, so only the expiry can be the reason for the refusal.
  TestCall("POST", "/otp", {{"challenge_ttl_ms", 0}});
  Outcome expired = Korvel({"app-register", "late-app"}, std::string(kCode) + "\n");
  // Set back to five minutes before the first expectation, because the later tests use the same
  // double.
  TestCall("POST", "/otp", {{"challenge_ttl_ms", 300000}});
  EXPECT_EQ(expired.status, 1);
  EXPECT_TRUE(expired.out.ends_with(std::string(kPrompt) + "OTP challenge expired. Please start a new challenge.\n"))
      << expired.out;
  EXPECT_EQ(expired.err, "");
  EXPECT_TRUE(Known("app", "late-app").empty());

  // Two ways to reach the end of input: nothing at all, and the right code without a line break.
  // The second must not be taken as an entry either.
  for (const char* input : {"", "246810"}) {
    SCOPED_TRACE(::testing::PrintToString(input));
    Outcome cancelled = Korvel({"app-register", "never-app"}, std::string(input));
    EXPECT_EQ(cancelled.status, 1);
    EXPECT_TRUE(cancelled.out.ends_with(std::string(kPrompt) + "\n")) << cancelled.out;
    EXPECT_EQ(cancelled.err, "Error: otp entry cancelled\n");
  }
  EXPECT_TRUE(Known("app", "never-app").empty());
}

TEST_F(KorvelAdminE2ETest, CredentialCommandsWithAndWithoutAChallenge) {
  // Runs the same commands against both doubles. The challenged one must print the notice once for
  // each command, the other never; everything else must be equal.
  for (CentralSim* sim : {suite->otp_sim.get(), suite->plain_sim.get()}) {
    const bool challenged = sim == suite->otp_sim.get();
    SCOPED_TRACE(challenged ? "challenged" : "not challenged");
    NewAgentWithAdmin(*sim);
    const std::string notices = challenged ? "1" : "0";

    // The numbering runs on through the loop: in the fallback run the first pass uses agent 1,
    // admin 2 and app 3, the second 4, 5 and 6.
    Outcome registered = Korvel({"app-register", Unique("app")}, CodeIfChallenged());
    ASSERT_EQ(registered.status, 0) << registered.out << registered.err;
    EXPECT_EQ(Count(registered.out, kNotice), notices);
    // 18 is the length of "The app token for ". The subject reaches from there to the next blank,
    // as in "The app token for X on ...".
    const std::string app = registered.out.substr(registered.out.find("The app token for ") + 18);
    const std::string app_subject = app.substr(0, app.find(' '));
    // Read now, because the refresh writes its token to the same path; afterwards the old one
    // could no longer be compared.
    const std::string app_token = TokenFile(app_subject);

    Outcome refreshed = Korvel({"app-refresh", app_subject}, CodeIfChallenged());
    ASSERT_EQ(refreshed.status, 0) << refreshed.out << refreshed.err;
    EXPECT_EQ(Count(refreshed.out, kNotice), notices);
    const std::string on = app_subject + " on " + Issuer();
    const std::string path = (work_dir_ / (app_subject + ".token")).string();
    EXPECT_TRUE(refreshed.out.ends_with("The app token for " + on + " has been refreshed.\n" + kAppWarning +
                                        "The refreshed app token for " + on + " has been written to " + path + "\n"))
        << refreshed.out;
    EXPECT_TRUE(TokenFile(app_subject) != app_token) << "a new app token";

    Outcome removed = Korvel({"app-remove", app_subject}, CodeIfChallenged());
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_EQ(Count(removed.out, kNotice), notices);
    EXPECT_TRUE(removed.out.ends_with("The app token for " + on +
                                      " has been removed.\nThe removed app token has been " + "written to " + path +
                                      "\n"))
        << removed.out;
    // The removal writes the file once more, so the operator still gets the removed token although
    // the double no longer knows the subject.
    EXPECT_FALSE(TokenFile(app_subject).empty());
    EXPECT_FALSE(CentralKnows(app_subject));

    Outcome admin_registered = Korvel({"admin-register", "bob", "bob@example.com"}, CodeIfChallenged());
    ASSERT_EQ(admin_registered.status, 0) << admin_registered.out << admin_registered.err;
    EXPECT_EQ(Count(admin_registered.out, kNotice), notices);
    // The name can stay the same in both passes, as each double registers it only once and Known
    // asks the current one.
    const std::vector<std::string> bobs = Known("admin", "bob");
    ASSERT_EQ(bobs.size(), 1u);
    const std::string& bob = bobs[0];
    const std::string bob_on = bob + " on " + Issuer();
    const std::string bob_path = (work_dir_ / (bob + ".token")).string();
    EXPECT_TRUE(admin_registered.out.ends_with("The admin token for " + bob_on + " has been registered.\n" +
                                               kAdminWarning + "The registered admin token for " + bob_on +
                                               " has been written to " + bob_path + "\n"))
        << admin_registered.out;
    const std::string bob_token = TokenFile(bob);

    // Another administrator's credential: handed over, nothing stored here.
    const std::string own_token = StoredAdmin(admin_);
    Outcome bob_refreshed = Korvel({"admin-refresh", bob}, CodeIfChallenged());
    ASSERT_EQ(bob_refreshed.status, 0) << bob_refreshed.out << bob_refreshed.err;
    EXPECT_EQ(Count(bob_refreshed.out, kNotice), notices);
    EXPECT_TRUE(bob_refreshed.out.ends_with("The admin token for " + bob_on + " has been refreshed.\n" + kAdminWarning +
                                            "The refreshed admin token for " + bob_on + " has been written to " +
                                            bob_path + "\n"))
        << bob_refreshed.out;
    EXPECT_TRUE(TokenFile(bob) != bob_token) << "a new admin token";
    EXPECT_TRUE(StoredAdmin(admin_) == own_token) << "another administrator's token is not stored";

    // The administrator's own credential: the new token is stored too.
    Outcome own_refreshed = Korvel({"admin-refresh", admin_}, CodeIfChallenged());
    ASSERT_EQ(own_refreshed.status, 0) << own_refreshed.out << own_refreshed.err;
    const std::string renewed = TokenFile(admin_);
    EXPECT_TRUE(StoredAdmin(admin_) == renewed) << "the own renewed token is stored";
    // Without this check a refresh that returned the old token would pass the comparison with the
    // store as well.
    EXPECT_TRUE(renewed != own_token);
    EXPECT_EQ(Korvel({"admin-idy"}).status, 0) << "the renewed token checks out";
  }
}

TEST_F(KorvelAdminE2ETest, RemovingTheOwnAdministratorTakesTheAdminCommandsAway) {
  NewAgentWithAdmin(*suite->otp_sim);
  Outcome removed = Korvel({"admin-remove", admin_}, CodeIfChallenged());
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_TRUE(removed.out.ends_with("The admin token for " + admin_ + " on " + Issuer() +
                                    " has been removed.\nThe removed admin token has been written to " +
                                    (work_dir_ / (admin_ + ".token")).string() + "\n"))
      << removed.out;
  EXPECT_FALSE(TokenFile(admin_).empty());
  // The removal has to act in three places: at the double, in the configuration and in the
  // credential store.
  EXPECT_FALSE(CentralKnows(admin_));
  EXPECT_EQ(AdminSubjectInConfig(), "");
  EXPECT_EQ(StoredAdmin(admin_), "");

  Outcome help = Korvel({"--help"});
  EXPECT_EQ(help.out.find("admin-refresh"), std::string::npos);
  EXPECT_NE(help.out.find("admin-import"), std::string::npos);
  // No code is passed, since an unknown command ends before there is a challenge.
  Outcome gone = Korvel({"admin-refresh", admin_});
  EXPECT_EQ(gone.status, 1);
  // rfind with position 0 tests only the start of the text, so what follows the message is left
  // open.
  EXPECT_EQ(gone.err.rfind("Error: unknown command \"admin-refresh\" for \"korvel\"", 0), 0u) << gone.err;
}

TEST_F(KorvelAdminE2ETest, SubjectsWithAColonGiveSanitisedFileNames) {
  NewAgentWithAdmin(*suite->otp_sim);
  Outcome registered = Korvel({"app-register", "ops:line-1"}, CodeIfChallenged());
  ASSERT_EQ(registered.status, 0) << registered.out << registered.err;
  const std::vector<std::string> apps = Known("app", "ops:line-1");
  ASSERT_EQ(apps.size(), 1u);
  const std::string& app = apps[0];
  std::string file = app + ".token";
  // The subject begins with the given name, and index 3 of "ops:line-1" is the colon. Only the
  // file name changes.
  file[3] = '_';
  EXPECT_NE(registered.out.find("has been written to " + (work_dir_ / file).string() + "\n"), std::string::npos)
      << registered.out;
  EXPECT_FALSE(TokenFile(app).empty());
  // The removal takes the subject with its colon, not the form used for the file.
  Outcome removed = Korvel({"app-remove", app}, CodeIfChallenged());
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
}

TEST_F(KorvelAdminE2ETest, ImportRefusesWrongFilesAndAcceptsAPipe) {
  NewAgent(*suite->otp_sim);
  const std::string port = sim_->Address().substr(sim_->Address().rfind(':') + 1);
  // A port that differs from the double's in every case: 1, or 2 should the double itself listen
  // on 1.
  const std::string other_port = port == "1" ? "2" : "1";
  const fs::path file = work_dir_ / "admin.token";
  const fs::path zero = work_dir_ / "zero.token";
  // A source that never ends: a command that read it to the end would hang, so it has to be
  // refused by its type.
  fs::create_symlink("/dev/zero", zero);
  struct Case {
    const char* name;
    std::string content;
    fs::path path;
    std::string want;  // the start of the error line
  };
  const std::string quoted = "\"" + file.string() + "\"";
  // The initializers mint all tokens before the first case runs. The Host header moves the issuer
  // to another port, and a ttl_s of -60 gives a token that is already expired. The HTML case stops
  // where the parser's own text begins, as only the start of the error is compared.
  const Case cases[] = {
      {"issued for another port of the same host",
       Mint(Unique("admin"), "admin", Json::object(), {"Host: 127.0.0.1:" + other_port}) + "\n", file,
       "Error: identity issuer \"https://127.0.0.1:" + other_port + "\" does not match current central issuer \"" +
           Issuer() + "\"\n"},
      {"agent token", Mint(Unique("agent"), "korvel") + "\n", file,
       "Error: identity must be an admin identity, got roles [korvel]\n"},
      {"expired", Mint(Unique("admin"), "admin", {{"ttl_s", -60}}) + "\n", file,
       "Error: identity cannot be verified: error parsing token: token has invalid claims: token is expired\n"},
      {"empty file", "", file, "Error: identity file " + quoted + " is empty\n"},
      {"CRLF lines only", "\r\n\r\n", file, "Error: identity file " + quoted + " is empty\n"},
      {"an HTML page", "<html><body>Bad Gateway</body></html>\n", file, "Error: identity cannot be verified: "},
      {"link to /dev/zero", "", zero,
       "Error: read identity file \"" + zero.string() + "\": read " + zero.string() + ": not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The link is left as it was created; only the ordinary file gets new content for each case.
    if (c.path == file) WriteFile(file, c.content);
    Outcome refused = Korvel({"admin-import", c.path.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.rfind(c.want, 0), 0u) << refused.err;
    // Also a condition for the next case: with an administrator configured, the import would be
    // refused before it looked at the file.
    EXPECT_EQ(AdminSubjectInConfig(), "");
  }

  // Trailing blanks and CRLF, as an editor may leave them.
  const std::string admin = Unique("admin");
  WriteFile(file, Mint(admin, "admin") + "  \r\n");
  Outcome imported = Korvel({"admin-import", file.string()});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(AdminSubjectInConfig(), admin);

  // Through a pipe of the shell, on a fresh agent.
  NewAgent(*suite->otp_sim);
  // NewAgent has just rewritten the configuration without the administrator imported above, who
  // would otherwise block this second import.
  const std::string piped = Unique("admin");
  WriteFile(file, Mint(piped, "admin") + "\n");
  // The form <(...) needs bash and hands the command the path of a pipe. That is no regular file
  // either, yet it must be accepted, unlike the link to /dev/zero.
  Outcome through_pipe = Run(
      {"bash", "-c", std::string(KORVEL_BINARY_PATH) + " admin-import <(cat '" + file.string() + "')"}, std::nullopt);
  ASSERT_EQ(through_pipe.status, 0) << through_pipe.out << through_pipe.err;
  EXPECT_NE(through_pipe.out.find("The admin token for " + piped + " on " + Issuer() + " has been imported."),
            std::string::npos);
  EXPECT_EQ(AdminSubjectInConfig(), piped);
}

// On a terminal the prompt reads the operator's lines as they are typed;
// the red messages are red there.
TEST_F(KorvelAdminE2ETest, TheDialogueOnATerminal) {
  if (!TmuxSession::Available()) GTEST_SKIP() << "tmux is not installed";
  NewAgentWithAdmin(*suite->otp_sim);
  // env -i empties the environment, so the command sees only the variables of Env() and TERM, and
  // nothing from the tmux server.
  std::string command = "cd " + TmuxSession::Quote(work_dir_.str()) + " && env -i";
  for (const std::string& variable : Env()) command += " " + TmuxSession::Quote(variable);
  // The echo puts the exit status on the screen, where the test can wait for it. The final cat
  // keeps the terminal open, so that the screen can still be read after the command has ended.
  command +=
      " TERM=xterm-256color " + std::string(KORVEL_BINARY_PATH) + " app-register tty-app; echo \"exit $?\"; exec cat";
  TmuxSession tmux;
  ASSERT_TRUE(tmux.Start(command));
  // The screen keeps no blank at the end of a line.
  ASSERT_TRUE(tmux.WaitForScreen("Enter OTP code or press Ctrl+C to cancel:")) << tmux.Screen();
  ASSERT_TRUE(tmux.Type("000000"));
  ASSERT_TRUE(tmux.Keys({"Enter"}));
  // Waiting for the reply makes sure that the second code is typed only after the first was
  // refused.
  ASSERT_TRUE(tmux.WaitForScreen("OTP verification failed. Please try again.")) << tmux.Screen();
  ASSERT_TRUE(tmux.Type(kCode));
  ASSERT_TRUE(tmux.Keys({"Enter"}));
  ASSERT_TRUE(tmux.WaitForScreen("exit 0")) << tmux.Screen();
  // Read with the escape sequences, because "\x1b[31m", the switch to red, is missing from the
  // plain screen.
  const std::string screen = tmux.Screen(/*escapes=*/true);
  EXPECT_NE(screen.find("\x1b[31mOTP verification failed. Please try again."), std::string::npos) << screen;
  EXPECT_NE(screen.find("has been registered."), std::string::npos) << screen;
  const std::vector<std::string> apps = Known("app", "tty-app");
  ASSERT_EQ(apps.size(), 1u);
  // Checks the file and also records its token for the search in TearDown.
  EXPECT_FALSE(TokenFile(apps[0]).empty());
  // This command did not go through Run, so its output has to be added to the transcript by hand.
  transcript_.emplace_back("terminal screen", tmux.Screen());
}

}  // namespace
}  // namespace korvel::testing

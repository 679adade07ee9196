// The fixture of the end-to-end job tests: the real korvel binary against a
// Central double that the derived suite starts (plain HTTP and WebSocket on
// loopback), one agent registered per test with its configuration, logs,
// home (credential fallback file) and working directory in temporary
// folders, `korvel` commands run to their end or `korvel run` in the
// background with the demonstration handler, and the double's test
// controls. Used from the test's main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/central_sim_fixture.h"
#include "test_support/background_process.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace korvel::testing {

// True when text holds the parts in the order given; else *missing names
// the first part not found after the ones before it.
bool InOrder(const std::string& text, const std::vector<std::string>& parts, std::string* missing);

// The agent's job and device signals the double accepted, as "job
// <status>" and "device <name> <status>"; nullopt for any other event.
std::optional<std::string> RenderAgentSignal(const std::string& subject, const nlohmann::json& event);

// The lines `korvel run` logs on its way out after a stop, in their order.
extern const std::vector<std::string> kRunClosingLines;

class KorvelRunTest : public ::testing::Test {
 protected:
  // The double this test's agent is registered at.
  virtual CentralSim* Central() const = 0;

  // Registers an agent of its own for each test (`korvel init`).
  void SetUp() override;

  // The environment of every korvel process of the test; with dummy, the
  // demonstration handler replaces the marking handler.
  std::vector<std::string> Env(bool dummy = true) const;

  ProcessOutcome Korvel(std::vector<std::string> args, const std::string& input = {},
                        std::chrono::milliseconds limit = std::chrono::seconds(60));

  // `korvel run` in the background, once connected and renewed; extra_env
  // adds to the usual environment.
  std::unique_ptr<BackgroundProcess> StartRun(bool wait_connected = true,
                                              const std::vector<std::string>& extra_env = {});

  // A call to the double's test controls that must succeed; its JSON answer.
  nlohmann::json TestCall(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);

  // The agent's signals the double accepted, in arrival order, as
  // RenderAgentSignal writes them.
  std::vector<std::string> AgentSignals();

  // Waits (long-polling the double) until the agent's signals, as
  // RenderAgentSignal writes them, include all of want in that order.
  ::testing::AssertionResult WaitForSignals(const std::vector<std::string>& want,
                                            std::chrono::seconds limit = std::chrono::seconds(60));

  // A file of the working directory holding content.
  std::filesystem::path Payload(const std::string& name, const std::string& content);

  TempDir home_{"korvel-jobs-home"};
  TempDir config_dir_{"korvel-jobs-config"};
  TempDir log_dir_{"korvel-jobs-log"};
  TempDir work_dir_{"korvel-jobs-work"};
  std::string subject_;
};

// A suite whose tests share one Central double, started with the suite
// (Suite: the test class itself, so that each suite has a double of its own).
template <class Suite>
class SharedCentralRunTest : public KorvelRunTest {
 protected:
  static void SetUpTestSuite() {
    auto sim = CentralSim::Start();
    ASSERT_TRUE(sim) << sim.error().Text();
    sim_ = std::move(*sim).release();
  }
  static void TearDownTestSuite() {
    if (sim_ != nullptr) {
      EXPECT_TRUE(sim_->Stop());
    }
    delete sim_;
    sim_ = nullptr;
  }
  CentralSim* Central() const override { return sim_; }

  static inline CentralSim* sim_ = nullptr;
};

}  // namespace korvel::testing

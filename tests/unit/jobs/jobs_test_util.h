// Fakes and records shared by the job tests: valid jobs, a scripted HTTP
// client that records what it was asked, and a payload URL resolver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base64.h"
#include "domain/job.h"
#include "jobs/job_repository.h"
#include "net/http_client.h"

namespace korvel::jobs::testing {

// Both timestamps get one fixed instant, so jobs from separate calls compare equal in time and
// results don't depend on the clock.
inline domain::job::Job MakeJob(std::string id, std::string status = domain::job::kPending,
                                std::string type = domain::job::kTypeMarkingPrint) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1714566600));
  domain::job::Job job;
  job.id = std::move(id);
  // The name is built from `job.id` because `id` has just been moved from; MakeJob("7") gives the
  // name "label 7".
  job.name = "label " + job.id;
  job.app = "app1";
  job.controller = "ctr1";
  job.korvel = "kvl1";
  job.status = std::move(status);
  job.type = std::move(type);
  job.created_at = at;
  job.modified_at = at;
  return job;
}

// Answers every request with the response the test set (or with the
// function's answer), recording the requests; a request made while
// `hang` is set waits until its context stops.
class FakeHttpClient final : public net::HttpClient {
 public:
  Result<net::HttpResponse> Do(const Context& ctx, const net::HttpRequest& request) const override {
    std::unique_lock lock(mu_);
    requests_.push_back(request);
    // Waiters are woken before the hang check, so WaitForRequests also sees a request that then
    // blocks.
    changed_.notify_all();
    if (hang_) {
      // The predicate is constantly false, so neither a notification nor Hang(false) ends this
      // wait; only the stop token does. The wait releases the mutex, so the test can still read
      // the requests meanwhile.
      changed_.wait(lock, ctx.StopToken(), [] { return false; });
      return Fail(ErrorCondition::kCancelled, "Get \"" + request.url + "\": context canceled");
    }
    // The function runs with `mu_` held and takes precedence over `response_`. It must not call
    // back into this client, since the mutex is not recursive.
    if (answer_) return answer_(request);
    return response_;
  }

  void Respond(int status, std::string body) {
    std::lock_guard lock(mu_);
    // Starting from a fresh response keeps fields set by an earlier call from carrying over.
    response_ = net::HttpResponse{};
    response_.status_code = status;
    response_.reason = std::string(net::ReasonPhrase(status));
    response_.body = std::move(body);
  }
  // Passing an empty function makes Do fall back to the response set with Respond.
  void Answer(std::function<Result<net::HttpResponse>(const net::HttpRequest&)> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  void Hang(bool hang) {
    std::lock_guard lock(mu_);
    hang_ = hang;
  }
  std::vector<net::HttpRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Counts all requests since construction, not since the last wait: after two requests, waiting
  // for one more means passing 3. Returns false if the timeout passes first.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  // The recording state is mutable because Do is const in the interface yet has to lock, append
  // and notify.
  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;
  mutable std::vector<net::HttpRequest> requests_;
  net::HttpResponse response_;
  std::function<Result<net::HttpResponse>(const net::HttpRequest&)> answer_;
  bool hang_ = false;
};

// Only `content` is encoded. `type` and `file` go into the JSON unescaped, so they must not
// contain quotes or backslashes. Content "abc" becomes "YWJj".
inline std::string PayloadDocument(std::string_view content, std::string_view type = "text/plain",
                                   std::string_view file = "label.txt") {
  return "{\"content\":\"" + EncodeBase64(content) + "\",\"content_type\":\"" + std::string(type) +
         "\",\"file_name\":\"" + std::string(file) + "\"}";
}

class StaticURLResolver final : public PayloadURLResolver {
 public:
  // The id is inserted without URL escaping, so "j1" gives a path ending in /jobs/j1/payload.
  Result<std::string> URLWithID(std::string_view id) const override {
    return "https://central.test/api/jobs/" + std::string(id) + "/payload";
  }
};

}  // namespace korvel::jobs::testing

#include "core/channel.h"
#include "domain/job_handler.h"
#include "messaging/adapter_ports.h"

namespace korvel::jobs::testing {

// A subscriber whose queue the test feeds.
class FakeJobSubscriber final : public messaging::Subscriber<domain::job::Job> {
 public:
  void Close() override { channel->Close(); }
  Result<std::shared_ptr<Channel<domain::job::Job>>> Subscribe() override {
    if (fail) return Fail(ErrorCondition::kUnavailable, "bus is down");
    // Each successful call hands out the same channel, so jobs the test sends there reach the
    // subscriber already decoded, and Close closes it for all holders.
    return channel;
  }
  Result<domain::job::Job> Unmarshal(std::string_view) const override { return Fail("not used"); }

  std::shared_ptr<Channel<domain::job::Job>> channel = std::make_shared<Channel<domain::job::Job>>();
  // Read without a lock, so set it before another thread can call Subscribe.
  bool fail = false;
};

// Records what it publishes; fails with the condition set while `failing`
// is set. A hook set with BeforePublish runs first, outside the lock, on the
// publishing thread.
template <typename T>
class FakePublisher final : public messaging::Publisher<T> {
 public:
  void Close() override {}
  Result<std::string> Marshal(const T&) const override { return std::string(); }
  Result<> Publish(const T& record) override {
    std::function<void(const T&)> hook;
    {
      std::lock_guard lock(mu_);
      // The hook is copied under the lock and called after release, so it may call this
      // publisher's own methods, and replacing it meanwhile is harmless.
      hook = before_publish_;
    }
    if (hook) hook(record);
    std::lock_guard lock(mu_);
    // Checked after the hook has run, so a hook that calls SetFailing(true) makes this same
    // publish fail. A failed record is counted but not stored.
    if (failing_) {
      ++failures_;
      changed_.notify_all();
      return Fail(condition_, "message client is not connected");
    }
    published_.push_back(record);
    changed_.notify_all();
    return Ok();
  }
  // Omitting the condition resets it to kUnavailable, even if an earlier call chose another one.
  void SetFailing(bool failing, ErrorCondition condition = ErrorCondition::kUnavailable) {
    std::lock_guard lock(mu_);
    failing_ = failing;
    condition_ = condition;
  }
  void BeforePublish(std::function<void(const T&)> hook) {
    std::lock_guard lock(mu_);
    before_publish_ = std::move(hook);
  }
  std::vector<T> Published() const {
    std::lock_guard lock(mu_);
    return published_;
  }
  // `n` is the total stored since construction; failed attempts don't count towards it.
  bool WaitForPublished(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return published_.size() >= n; });
  }
  bool WaitForFailures(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return failures_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<T> published_;
  std::size_t failures_ = 0;
  bool failing_ = false;
  ErrorCondition condition_ = ErrorCondition::kUnavailable;
  std::function<void(const T&)> before_publish_;
};

// A handler that records its calls and reports the devices the test sets.
class FakeHandler final : public domain::handler::JobHandler {
 public:
  explicit FakeHandler(std::string type = domain::job::kTypeMarkingPrint) : type_(std::move(type)) {}

  std::vector<domain::device::StatusSignal> DeviceStatus() override {
    std::lock_guard lock(mu_);
    return devices;
  }
  void HandleJob(const domain::job::Job& job) override {
    std::function<void(const domain::job::Job&)> hook;
    {
      std::lock_guard lock(mu_);
      handled_.push_back(job);
      hook = on_job;
      // Waiters are notified before the hook runs, so WaitForHandled can return while `on_job` is
      // still executing. A test that needs the hook's effects must wait for those separately.
      changed_.notify_all();
    }
    if (hook) hook(job);
  }
  Result<> Init(const std::filesystem::path&) override { return Ok(); }
  std::vector<domain::job::StatusSignal> JobStatus() override { return {}; }
  domain::job::Type JobType() const override { return type_; }
  void Start(const std::filesystem::path&, std::shared_ptr<domain::handler::StatusSignaler> s,
             std::shared_ptr<domain::handler::PayloadResolver> p, std::shared_ptr<domain::handler::JobResolver> j,
             std::shared_ptr<const logging::LoggerFactory>) override {
    // The handler shares ownership of what it is given and Stop doesn't release it, so a test can
    // still use these objects after Stop. Another Start replaces them.
    std::lock_guard lock(mu_);
    signaler = std::move(s);
    payloads = std::move(p);
    jobs = std::move(j);
    ++starts;
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    ++stops;
  }

  std::vector<domain::job::Job> Handled() const {
    std::lock_guard lock(mu_);
    return handled_;
  }
  bool WaitForHandled(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return handled_.size() >= n; });
  }

  // Searches the whole list on each wakeup, so it works whatever order jobs arrive in and returns
  // at once if the id was already handled.
  bool WaitForHandledId(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& job : handled_) {
        if (job.id == id) return true;
      }
      return false;
    });
  }

  // Public so that a test can hold it while touching the fields below as other threads call the
  // handler. Release it before calling the handler's own locking methods.
  mutable std::mutex mu_;
  std::vector<domain::device::StatusSignal> devices;
  std::function<void(const domain::job::Job&)> on_job;
  std::shared_ptr<domain::handler::StatusSignaler> signaler;
  std::shared_ptr<domain::handler::PayloadResolver> payloads;
  std::shared_ptr<domain::handler::JobResolver> jobs;
  int starts = 0;
  int stops = 0;

 private:
  // Set only at construction, which is why JobType can read it without the lock.
  std::string type_;
  mutable std::condition_variable changed_;
  std::vector<domain::job::Job> handled_;
};

}  // namespace korvel::jobs::testing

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

inline domain::job::Job MakeJob(std::string id, std::string status = domain::job::kPending,
                                std::string type = domain::job::kTypeMarkingPrint) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1714566600));
  domain::job::Job job;
  job.id = std::move(id);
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
    changed_.notify_all();
    if (hang_) {
      changed_.wait(lock, ctx.StopToken(), [] { return false; });
      return Fail(ErrorCondition::kCancelled, "Get \"" + request.url + "\": context canceled");
    }
    if (answer_) return answer_(request);
    return response_;
  }

  void Respond(int status, std::string body) {
    std::lock_guard lock(mu_);
    response_ = net::HttpResponse{};
    response_.status_code = status;
    response_.reason = std::string(net::ReasonPhrase(status));
    response_.body = std::move(body);
  }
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
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;
  mutable std::vector<net::HttpRequest> requests_;
  net::HttpResponse response_;
  std::function<Result<net::HttpResponse>(const net::HttpRequest&)> answer_;
  bool hang_ = false;
};

inline std::string PayloadDocument(std::string_view content, std::string_view type = "text/plain",
                                   std::string_view file = "label.txt") {
  return "{\"content\":\"" + EncodeBase64(content) + "\",\"content_type\":\"" + std::string(type) +
         "\",\"file_name\":\"" + std::string(file) + "\"}";
}

class StaticURLResolver final : public PayloadURLResolver {
 public:
  Result<std::string> URLWithID(std::string_view id) const override {
    return "https://central.test/api/jobs/" + std::string(id) + "/payload";
  }
};

}  // namespace korvel::jobs::testing

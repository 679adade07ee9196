#include "jobs/job_repository.h"

#include <malloc.h>

#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "domain/job_json.h"
#include "domain/job_log.h"
#include "identity/central_request.h"

namespace korvel::jobs {
namespace {

// The repository whose write lock this thread holds, if any.
thread_local const JobRepository* t_write_locked = nullptr;

using domain::job::Job;
using domain::job::StatusSignal;
using PayloadRecord = domain::job::Payload;

std::chrono::nanoseconds Magnitude(std::chrono::nanoseconds d) {
  if (d == std::chrono::nanoseconds::min()) return std::chrono::nanoseconds::max();
  return d < std::chrono::nanoseconds::zero() ? -d : d;
}

// nlohmann's lexer copies each string it reads twice (the raw token, kept
// for error messages, and the unescaped value) before a handler sees it;
// for a payload document that would be two more copies of nearly all of it.
// The document is therefore read through ContentCursor, which hands the
// lexer the top-level "content" string as "" when it needs no unescaping
// (base64 never does) and keeps where its text lies, so that the decoder
// reads it straight from the document. Whatever else the document holds
// reaches the lexer untouched, so a document is accepted or refused as
// before; only the column of a syntax error after the content leaves out
// the content's length.
class ContentSpan {
 public:
  // The next string value is the content's: called at its key.
  void Expect() {
    expecting_ = true;
    text_.reset();
  }

  // The content's text if the cursor took it out of the lexer's way.
  std::optional<std::string_view> Take() { return std::exchange(text_, std::nullopt); }

  bool Expecting() const { return expecting_; }

  // The position after the character at at, while a content value is
  // expected: past the separator and the white space before the value, or,
  // at the value's opening quote, to its closing quote when nothing in
  // between needs unescaping.
  const char* Step(const char* at, const char* end) {
    const char c = *at;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':') return at + 1;
    expecting_ = false;
    if (c != '"') return at + 1;
    const char* first = at + 1;
    const auto* close = static_cast<const char*>(std::memchr(first, '"', static_cast<std::size_t>(end - first)));
    if (close == nullptr) return first;  // the lexer reports the missing quote
    const std::string_view text(first, static_cast<std::size_t>(close - first));
    if (text.find('\\') != std::string_view::npos) return first;
    text_ = text;
    return close;
  }

 private:
  bool expecting_ = false;
  std::optional<std::string_view> text_;
};

// An input iterator over the document for the lexer (see ContentSpan).
class ContentCursor {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ContentCursor() = default;
  ContentCursor(const char* at, const char* end, ContentSpan* span) : at_(at), end_(end), span_(span) {}

  reference operator*() const { return *at_; }
  ContentCursor& operator++() {
    at_ = span_->Expecting() ? span_->Step(at_, end_) : at_ + 1;
    return *this;
  }
  ContentCursor operator++(int) {
    ContentCursor before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const ContentCursor& a, const ContentCursor& b) { return a.at_ == b.at_; }

 private:
  const char* at_ = nullptr;
  const char* end_ = nullptr;
  ContentSpan* span_ = nullptr;
};

// Keeps the three payload members of the top-level object and skips the
// rest as it streams past: nested values are only counted, never built.
class PayloadSaxDecoder {
 public:
  explicit PayloadSaxDecoder(ContentSpan* content) : content_(content) {}

  using Json = nlohmann::json;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return Scalar("null", nullptr); }
  bool boolean(bool) { return Scalar("boolean", nullptr); }
  bool number_integer(Json::number_integer_t) { return Scalar("number", nullptr); }
  bool number_unsigned(Json::number_unsigned_t) { return Scalar("number", nullptr); }
  bool number_float(Json::number_float_t, const string_t&) { return Scalar("number", nullptr); }
  bool string(string_t& value) { return Scalar("string", &value); }
  bool binary(binary_t&) { return Scalar("binary", nullptr); }
  bool start_object(std::size_t) { return Open("object"); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open("array"); }
  bool end_array() { return Close(); }

  bool key(string_t& name) {
    if (depth_ == 1) {
      field_ = name == "content"        ? kContent
               : name == "content_type" ? kContentType
               : name == "file_name"    ? kFileName
                                        : kOther;
      if (field_ == kContent) content_->Expect();
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Result<PayloadRecord> Finish() {
    if (error_) return Fail(ErrorCondition::kInvalidInput, *error_);
    return std::move(payload_);
  }

 private:
  enum Field { kOther, kContent, kContentType, kFileName };

  bool Open(std::string_view type) {
    if (depth_ == 0 && type != "object") return Refuse(fmt::format("expected a JSON object, got {}", type));
    if (depth_ == 1 && field_ != kOther) return Refuse(WrongType(type));
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    return true;
  }

  bool Scalar(std::string_view type, string_t* value) {
    if (depth_ == 0) {
      if (type == "null") return true;
      return Refuse(fmt::format("expected a JSON object, got {}", type));
    }
    if (depth_ != 1 || field_ == kOther) return true;
    if (type == "null") {
      Target().clear();
      return true;
    }
    if (value == nullptr) return Refuse(WrongType(type));
    if (field_ == kContent) {
      const std::optional<std::string_view> in_place = content_->Take();
      auto bytes = DecodeBase64(in_place ? *in_place : std::string_view(*value));
      if (!bytes) return Refuse("member \"content\": " + bytes.error().Text());
      payload_.content = std::move(*bytes);
      // The lexer's copy of an escaped text is not needed any more; give
      // its memory back now.
      string_t().swap(*value);
    } else {
      Target() = std::move(*value);
    }
    return true;
  }

  std::string& Target() {
    switch (field_) {
      case kContent: return payload_.content;
      case kContentType: return payload_.content_type;
      default: return payload_.file_name;
    }
  }

  std::string WrongType(std::string_view got) const {
    const char* name = field_ == kContent ? "content" : field_ == kContentType ? "content_type" : "file_name";
    return fmt::format("member \"{}\" must be a {}, got {}", name, field_ == kContent ? "base64 string" : "string",
                       got);
  }

  bool Refuse(std::string text) {
    error_ = std::move(text);
    return false;
  }

  ContentSpan* content_;
  std::size_t depth_ = 0;
  Field field_ = kOther;
  PayloadRecord payload_;
  std::optional<std::string> error_;
};

}  // namespace

class JobRepository::WriteLock {
 public:
  explicit WriteLock(JobRepository& repo) : lock_(repo.write_mu_), previous_(std::exchange(t_write_locked, &repo)) {}
  ~WriteLock() { t_write_locked = previous_; }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
  const JobRepository* const previous_;
};

void TuneAllocatorForService() { (void)mallopt(M_MXFAST, 0); }

Result<PayloadRecord> DecodePayloadDocument(std::string_view text) {
  if (text.size() > domain::job::kMaxPayloadJSONBytes) {
    return Failf(ErrorCondition::kInvalidInput, "decode payload: document of {} bytes exceeds the limit of {} bytes",
                 text.size(), domain::job::kMaxPayloadJSONBytes);
  }
  ContentSpan content;
  PayloadSaxDecoder decoder(&content);
  const char* end = text.data() + text.size();
  try {
    (void)nlohmann::json::sax_parse(ContentCursor(text.data(), end, &content), ContentCursor(end, end, &content),
                                    &decoder);
  } catch (const std::exception& e) {
    return Fail(Error(std::string("decode payload: ") + e.what(), ErrorCondition::kInvalidInput));
  }
  auto payload = decoder.Finish();
  if (!payload) return FailWrap(payload.error(), "decode payload");
  return payload;
}

Result<std::unique_ptr<JobRepository>> JobRepository::New(const config::JobRepoConfig* repo_config,
                                                          std::shared_ptr<const PayloadURLResolver> url_resolver,
                                                          IdentitySource identity,
                                                          std::shared_ptr<const logging::LoggerFactory> logging,
                                                          std::shared_ptr<const net::HttpClient> http_client,
                                                          std::function<std::chrono::steady_clock::time_point()> now) {
  using namespace std::chrono_literals;
  if (repo_config == nullptr) return Fail(ErrorCondition::kInvalidInput, "repo config is nil");
  if (!url_resolver) return Fail(ErrorCondition::kInvalidInput, "payload URL resolver is nil");
  if (!identity) return Fail(ErrorCondition::kInvalidInput, "identity is nil");
  if (!logging) return Fail(ErrorCondition::kInvalidInput, "logger factory is nil");
  if (!http_client) return Fail(ErrorCondition::kInvalidInput, "http client is nil");
  config::JobRepoConfig config = *repo_config;
  config.ttl = Magnitude(config.ttl);
  config.tidy_interval = Magnitude(config.tidy_interval);
  if (config.ttl < 1h) return Fail(ErrorCondition::kInvalidInput, "JobTTL must be at least 1 hour");
  if (config.tidy_interval < 1min)
    return Fail(ErrorCondition::kInvalidInput, "JobTidyInterval must be at least 1 minute");
  if (config.tidy_interval > 24h)
    return Fail(ErrorCondition::kInvalidInput, "JobTidyInterval must be at most 24 hours");
  std::unique_ptr<JobRepository> repo(new JobRepository(config, std::move(url_resolver), std::move(identity),
                                                        std::move(http_client), logging->NewNamedLogger("job_repo"),
                                                        std::move(now)));
  repo->logger_.Info("Job repository starting", logging::Any("config", repo_config->LogValue()));
  return repo;
}

JobRepository::JobRepository(config::JobRepoConfig repo_config, std::shared_ptr<const PayloadURLResolver> url_resolver,
                             IdentitySource identity, std::shared_ptr<const net::HttpClient> http_client,
                             logging::Logger logger, std::function<std::chrono::steady_clock::time_point()> now)
    : repo_config_(repo_config),
      url_resolver_(std::move(url_resolver)),
      identity_(std::move(identity)),
      http_client_(std::move(http_client)),
      logger_(std::move(logger)) {
  JobMap::Options options;
  options.max_size = repo_config_.max_count;
  options.ttl = repo_config_.ttl;
  options.tidy_interval = repo_config_.tidy_interval;
  options.now = std::move(now);
  options.on_tidy = [this](const JobRecord& job) { return OnTidy(job); };
  options.on_tidied = [this](const JobRecord& job) { OnTidied(job); };
  jobs_ = std::make_unique<JobMap>(std::move(options));
}

JobRepository::~JobRepository() {
  // The tidy task must end before the members its veto uses go away.
  if (jobs_) jobs_->Close();
}

bool JobRepository::OnTidy(const JobRecord& job) {
  if (!job || !domain::job::IsFinal(job->status)) return false;
  if (t_write_locked == this) {
    // An insertion making room: its thread holds the write lock, and the
    // map removes the job as soon as this returns.
    LogTidied(*job);
    (void)payloads_.Delete(job->id);
  }
  // A tidy pass asks with no lock held and may still keep the job (read or
  // replaced meanwhile): its payload goes only once the job has gone.
  return true;
}

void JobRepository::OnTidied(const JobRecord& job) {
  {
    WriteLock lock(*this);
    // A job stored anew under the identifier since: Upsert dropped the
    // payload of the earlier one already, and the new one's stays.
    if (!jobs_->Has(job->id)) (void)payloads_.Delete(job->id);
  }
  LogTidied(*job);
}

void JobRepository::LogTidied(const Job& job) {
  // The job's log form is not built for a logger that drops it: a tidy
  // pass may remove many thousands of jobs.
  if (logger_.Enabled(logging::Level::kInfo)) {
    logger_.Info("Deleting job and payload as a result of tidying up repo", domain::job::LogAttr("job", job));
  }
}

Result<bool> JobRepository::Upsert(const Job& job) {
  if (auto valid = domain::job::IsValidJob(job); !valid) return Fail(valid.error());
  WriteLock lock(*this);
  if (auto stored = jobs_->Get(job.id); stored && *stored) {
    const Job& current = **stored;
    if (current == job) return false;
    // Checked here, under the write lock, because a status signal may have
    // moved the job on since the caller looked at it.
    if (!domain::job::CanTransitionTo(current.status, job.status)) {
      return Failf(ErrorCondition::kConflict, "the status change from {} to {} is not allowed", current.status,
                   job.status);
    }
  } else {
    // The payload of a job a tidy pass has just taken away, not yet dropped.
    (void)payloads_.Delete(job.id);
  }
  jobs_->Set(job.id, std::make_shared<const Job>(job));
  return true;
}

Result<JobRecord> JobRepository::Read(std::string_view id) {
  auto stored = jobs_->Get(std::string(id));
  if (!stored) return JobRecord();
  return *stored;
}

Result<bool> JobRepository::Has(std::string_view id) { return jobs_->Has(std::string(id)); }

Result<JobRecord> JobRepository::Delete(std::string_view id) {
  const std::string key(id);
  WriteLock lock(*this);
  auto stored = jobs_->Get(key);
  if (!stored) return JobRecord();
  (void)jobs_->Delete(key);
  (void)payloads_.Delete(key);
  return *stored;
}

Result<StatusChange> JobRepository::SetStatus(const StatusSignal& signal) {
  WriteLock lock(*this);
  auto stored = jobs_->Get(signal.id);
  if (!stored || !*stored) return StatusChange{};
  const Job& current = **stored;
  if (current.status == signal.status && current.status_text == signal.status_text) {
    return StatusChange{*stored, false};
  }
  if (current.status != signal.status && !domain::job::CanTransitionTo(current.status, signal.status)) {
    return Failf(ErrorCondition::kConflict, "the status change from {} to {} is not allowed", current.status,
                 signal.status);
  }
  auto changed = std::make_shared<Job>(current);
  changed->status = signal.status;
  changed->status_text = signal.status_text;
  changed->modified_at = std::chrono::system_clock::now();
  JobRecord record = std::move(changed);
  // Set keeps the job's place in the order. A tidy pass may have removed a
  // finished job since the look-up; storing it again then keeps the newer
  // status rather than losing it (and its payload, which a tidy pass drops
  // only under this lock and only if the job is gone).
  jobs_->Set(signal.id, record);
  return StatusChange{std::move(record), true};
}

Result<std::shared_ptr<const PayloadRecord>> JobRepository::Payload(std::string_view id, const Context& ctx) {
  const std::string key(id);
  if (!jobs_->Get(key)) return std::shared_ptr<const PayloadRecord>();
  if (auto stored = payloads_.Get(key); stored && *stored && !(*stored)->content.empty()) return *stored;
  auto fetched = Fetch(id, ctx);
  if (!fetched) return Fail(fetched.error());
  std::shared_ptr<const PayloadRecord> payload;
  if (*fetched) payload = std::make_shared<const PayloadRecord>(std::move(**fetched));
  {
    // The fetch may take long: the job may have been deleted meanwhile, and
    // a payload stored for it then would never leave.
    WriteLock lock(*this);
    if (!jobs_->Has(key)) return std::shared_ptr<const PayloadRecord>();
    payloads_.Set(key, payload);
  }
  if (!payload || payload->content.empty()) return std::shared_ptr<const PayloadRecord>();
  return payload;
}

Result<std::optional<PayloadRecord>> JobRepository::Fetch(std::string_view id, const Context& ctx) {
  const auto identity = identity_();
  if (!identity) return Fail(ErrorCondition::kUnauthenticated, "no identity set");
  auto url = url_resolver_->URLWithID(id);
  if (!url) return FailWrap(url.error(), "build payload url");
  if (url->empty()) return Fail(ErrorCondition::kInvalidInput, "payload URL is empty");
  logger_.Debug("Fetching payload", logging::String("url", *url));

  net::HttpRequest request;
  request.method = "GET";
  request.url = *url;
  request.timeout = kPayloadTimeout;
  // The content travels base64-encoded inside the document.
  request.max_response_bytes = domain::job::kMaxPayloadJSONBytes;
  if (auto auth = identity::SetBearerAuthorization(&request, identity->token_string); !auth) {
    return FailWrap(auth.error().WithCondition(ErrorCondition::kUnauthenticated), "set authorization header");
  }

  // Either the asker's context or the repository's closing ends the fetch.
  CancellableContext fetch = ctx.WithCancel();
  std::stop_callback on_close(closing_.get_token(), [cancel = fetch.cancel] { cancel.Cancel(); });
  auto response = http_client_->Do(fetch.context, request);
  if (!response) return FailWrap(response.error(), "requesting payload");
  if (response->status_code != 200) {
    return Failf(net::ConditionForStatus(response->status_code), "payload request failed with status {}",
                 response->Status());
  }
  if (response->body_error) return FailWrap(*response->body_error, "reading payload response");
  if (response->body.empty()) return std::optional<PayloadRecord>();
  std::string body = std::move(response->body);
  response.value().body.clear();
  auto decoded = DecodePayloadDocument(body);
  if (!decoded) return Fail(decoded.error());
  return std::optional<PayloadRecord>(std::move(*decoded));
}

Result<std::unique_ptr<JobMap>> JobRepository::JobsFIFO() {
  auto snapshot = std::make_unique<JobMap>();
  // One read of the values under the map's lock; each record carries its key.
  for (const JobRecord& job : jobs_->ValuesFIFO()) {
    if (job) snapshot->Set(job->id, job);
  }
  return snapshot;
}

Result<std::unique_ptr<JobMap>> JobRepository::JobsFIFOForType(std::string_view type) {
  auto snapshot = std::make_unique<JobMap>();
  for (const JobRecord& job : jobs_->ValuesFIFO()) {
    if (job && job->type == type) snapshot->Set(job->id, job);
  }
  return snapshot;
}

void JobRepository::Close() {
  std::call_once(close_once_, [this] {
    logger_.Info("Job repository closing");
    closing_.request_stop();
    jobs_->Close();
    payloads_.Close();
  });
}

}  // namespace korvel::jobs

// The HTTP API of the Central double: identity endpoints, one-time
// passwords, jobs and payloads under /api, and the test controls under /test.
#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "central_sim/central.h"
#include "central_sim/json_util.h"
#include "central_sim/mqtt_codec.h"

namespace korvel::central_sim {
namespace {

// Leaves the content type at HttpResponse's default, which NoContent has to clear. Handlers that
// build their JSON under mutex_ pass it by reference, and dump() copies it into the response text.
HttpResponse JsonResponse(int status, const OJson& body) {
  HttpResponse r;
  r.status = status;
  r.body = body.dump();
  return r;
}

// A 204 answer has no body, so the default content type is removed as well; otherwise the answer
// would describe a body that is not there.
HttpResponse NoContent() {
  HttpResponse r;
  r.status = 204;
  r.content_type.clear();
  return r;
}

// Gives faults in the form of a body one shared code, request.invalid_body. Faults in a value that
// is well formed but not acceptable mostly get a more specific code from the handler, such as
// request.invalid_name.
HttpResponse BadBody(const Error& error, const std::string& instance) {
  return Problem(400, "request.invalid_body", error.Text(), instance);
}

// The same text goes into the problem detail and the Allow header, which HTTP requires with a 405.
// Pass it in header form, for example "GET, DELETE".
HttpResponse MethodNotAllowed(std::string_view allow, const std::string& instance) {
  HttpResponse r = Problem(405, "request.method_not_allowed", fmt::format("allowed: {}", allow), instance);
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

// Compares the media type alone, without parameters and without regard to case: "Application/JSON
// ; charset=utf-8" is cut at the semicolon, loses its trailing space and is lowered to
// "application/json". With no semicolon, find gives npos and substr keeps the whole text. An empty
// type is refused.
bool IsJsonContentType(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  std::string lower(media);
  // The parameter is unsigned char because std::tolower has undefined behaviour for negative
  // values, which a plain char can hold for bytes above 127.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "application/json";
}

// The JSON object body of a request that must carry one.
Result<OJson> JsonBody(const HttpRequest& request) {
  // Emptiness is tested before the content type, so a request with neither is told that the body
  // is missing and not that its type is wrong.
  if (request.body.empty()) return Fail("a JSON body is required");
  if (!IsJsonContentType(request.content_type)) return Fail("content type must be application/json");
  return ParseObject(request.body);
}

// Checks the shape of the tag and looks nothing up: parts of 1 to 8 characters joined by '-', the
// first of at least two letters, later ones of letters or digits. "en-US" and "de-1996" pass;
// "e-US" fails on its short first part, "en_US" on the underscore and "en--US" on the empty part.
bool LooksLikeLanguageTag(std::string_view tag) {
  if (tag.empty()) return false;
  std::size_t start = 0;
  bool first = true;
  // The comparison is <= so that a trailing '-' is caught: for "en-" the second round starts at 3,
  // the size, finds an empty part and refuses it. After a normal last part, start becomes size + 1
  // and the loop ends.
  while (start <= tag.size()) {
    std::size_t end = tag.find('-', start);
    if (end == std::string_view::npos) end = tag.size();
    std::string_view part = tag.substr(start, end - start);
    if (part.empty() || part.size() > 8) return false;
    for (char c : part) {
      bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool digit = c >= '0' && c <= '9';
      if (!(alpha || (digit && !first))) return false;
    }
    if (first && part.size() < 2) return false;
    first = false;
    start = end + 1;
  }
  return true;
}

// The first value does three jobs in HandleManaged and CreateManaged: it is the role signed into
// the token, the kind stored in the identity record, and the kind that a lookup must match. The
// last value decides whether "email" is a required member or an unknown one.
constexpr Central::ManagedKind kAdmins{"admin", "no such admin", true};
constexpr Central::ManagedKind kApps{"app", "no such app", false};

// HandleJobs applies this check, but TestCreateJob does not, so a test can still send an agent a
// job of a type that the API would refuse.
bool IsKnownJobType(std::string_view t) { return t == "marking-print" || t == "rail-assembler"; }

}  // namespace

std::string Central::Origin(const HttpRequest& request) const {
  if (request.host.empty()) return options_.default_origin;
  return options_.scheme + "://" + request.host;
}

// Yields either the caller or a finished 401 answer, which the handlers return unchanged. The
// checks run from the header's form through the signature to the stored state: revocation, issue
// record, registered identity. It locks mutex_ itself, so handlers call it before they take that
// lock.
std::variant<Central::Caller, HttpResponse> Central::Authenticate(const HttpRequest& request) {
  std::string instance = request.target.substr(0, request.target.find('?'));
  if (request.authorization.empty()) return Problem(401, "auth.missing_token", "bearer token is missing", instance);
  // "Bearer " is seven characters long, so a header of seven or fewer cannot hold a token. The
  // comparison is case-sensitive.
  if (request.authorization.size() <= 7 || request.authorization.compare(0, 7, "Bearer ") != 0) {
    return Problem(401, "auth.invalid_token", "authorization scheme must be Bearer", instance);
  }
  std::string token = request.authorization.substr(7);
  VerifiedToken v = tokens_->Verify(token, Now());
  if (!v.ok()) return Problem(401, "auth.invalid_token", v.reason, instance);
  std::lock_guard lock(mutex_);
  if (revoked_.contains(v.claims.token_id))
    return Problem(401, "auth.token_revoked", "token has been revoked", instance);
  // A token that verifies is still refused unless its id was recorded. Each path that hands out a
  // token must therefore call RecordLocked, or the new token fails here on its first use.
  if (!token_records_.contains(v.claims.token_id)) {
    return Problem(401, "auth.invalid_token", "token was not issued by this Central", instance);
  }
  // Later lines override earlier ones, so a token with several roles is looked up under the last
  // match. A presentation token carries its agent's subject and is looked up as "korvel". A token
  // with just the controller role leaves kind empty and skips the lookup, because controllers have
  // no entry in identities_.
  std::string kind;
  if (v.claims.HasRole("korvel") || v.claims.HasRole("presentation")) kind = "korvel";
  if (v.claims.HasRole("admin")) kind = "admin";
  if (v.claims.HasRole("app")) kind = "app";
  if (!kind.empty()) {
    auto it = identities_.find(v.claims.subject);
    if (it == identities_.end() || it->second.kind != kind) {
      return Problem(401, "auth.identity_removed", "the identity of this token is not registered", instance);
    }
  }
  return Caller{std::move(v.claims), std::move(token)};
}

// First half of the one-time password exchange, kept per admin subject: a guarded request is
// answered 403 and opens a challenge, HandleOtp turns the right code into a grant, and the
// repeated request passes here. An empty configured code switches the guard off. The caller must
// hold mutex_.
std::optional<HttpResponse> Central::OtpGuardLocked(const TokenClaims& admin, const std::string& instance) {
  if (options_.otp_code.empty()) return std::nullopt;
  OtpState& state = otp_[admin.subject];
  if (state.granted) {
    // A grant covers one request. It is spent here, before the operation checks its own body, so a
    // request that then fails with 400 needs a new challenge and code.
    state.granted = false;
    return std::nullopt;
  }
  auto now = std::chrono::steady_clock::now();
  // A challenge that is still open keeps its first start time, so repeating the request does not
  // extend it. With a lifetime of 1000 ms, a challenge opened at 0 and a retry at 900 ms, a code
  // sent at 1100 ms comes too late.
  if (!state.challenge_at || now - *state.challenge_at > otp_challenge_ttl_) state.challenge_at = now;
  return Problem(403, "auth.otp_required", "a one-time password is required for this operation", instance);
}

// Entry point for a request: splits the target once and hands the pieces to Route. The path
// without its query serves as the instance of later problem answers; when the split itself fails,
// the instance stays empty.
HttpResponse Central::Handle(const HttpRequest& request) {
  auto split = SplitTarget(request.target);
  if (!split) return Problem(400, "request.invalid_path", split.error().Text(), "");
  const auto& [segments, query] = *split;
  std::string path = request.target.substr(0, request.target.find('?'));
  return Route(request, path, segments, query);
}

// Strips the prefix step by step, so each handler sees just the segments after its own area:
// /api/auth/korvels/abc/refresh reaches HandleKorvels as "abc", "refresh". An area that matches
// none of the branches falls through to the 404 at the end.
HttpResponse Central::Route(const HttpRequest& request, const std::string& path,
                            const std::vector<std::string>& segments, const std::map<std::string, std::string>& query) {
  if (!segments.empty() && segments[0] == "test") {
    return HandleTest(request, std::vector<std::string>(segments.begin() + 1, segments.end()), query);
  }
  // Requiring two segments here guarantees that seg has at least one element, which the seg[0]
  // accesses below depend on.
  if (segments.size() < 2 || segments[0] != "api") return Problem(404, "request.not_found", "no such resource", path);
  std::vector<std::string> seg(segments.begin() + 1, segments.end());
  if (seg[0] == "auth" && seg.size() >= 2) {
    const std::string& area = seg[1];
    if (area == "jwks" && seg.size() == 2) {
      if (request.method != "GET") return MethodNotAllowed("GET", path);
      std::optional<JwksFault> fault;
      {
        // The fault is copied under the lock, so the answer can be built without it while another
        // request arms or clears the fault.
        std::lock_guard lock(mutex_);
        fault = jwks_fault_;
      }
      if (fault) {
        // A fault with no body becomes an ordinary problem answer. One with a body is sent word
        // for word under the injected status, so a test can choose exactly what the client has to
        // read. The fault has no count and stays until it is changed or cleared through
        // /test/faults.
        if (fault->body.empty()) return Problem(fault->status, "test.injected_fault", "key set fault injected", path);
        HttpResponse r;
        r.status = fault->status;
        r.body = fault->body;
        return r;
      }
      HttpResponse r;
      r.body = tokens_->JwksJson();
      return r;
    }
    std::vector<std::string> rest(seg.begin() + 2, seg.end());
    if (area == "korvels") return HandleKorvels(request, rest);
    if (area == "admins") return HandleManaged(request, rest, kAdmins);
    // This must come before the general "apps" branch: HandleManaged would take "token" for the
    // subject of an app and answer the POST with 405.
    if (area == "apps" && rest.size() == 1 && rest[0] == "token") {
      if (request.method != "POST") return MethodNotAllowed("POST", path);
      return HandleTokenExchange(request);
    }
    if (area == "apps") return HandleManaged(request, rest, kApps);
    if (area == "otp" && rest.empty()) {
      if (request.method != "POST") return MethodNotAllowed("POST", path);
      return HandleOtp(request);
    }
  }
  if (seg[0] == "jobs") return HandleJobs(request, std::vector<std::string>(seg.begin() + 1, seg.end()));
  return Problem(404, "request.not_found", "no such resource", path);
}

// Requests that must not carry a body (the agent may still send the
// Content-Type header with none).
static std::optional<HttpResponse> RejectBody(const HttpRequest& request, const std::string& path) {
  if (!request.body.empty()) return Problem(400, "request.invalid_body", "this request takes no body", path);
  return std::nullopt;
}

// POST without a subject registers an agent and asks for no token, since this is where an agent
// gets its first one. The other forms, read, remove, refresh and presentation, require the agent's
// own token. Path and method are checked before the token, so a wrong method gives 405 even to a
// caller without one.
HttpResponse Central::HandleKorvels(const HttpRequest& request, const std::vector<std::string>& seg) {
  std::string path = request.target.substr(0, request.target.find('?'));
  if (seg.empty()) {
    if (request.method != "POST") return MethodNotAllowed("POST", path);
    // The body is optional, and so is the member in it: with no body, or with an empty object, the
    // agent is registered under this default name.
    std::string name = "korvel";
    if (!request.body.empty()) {
      auto body = JsonBody(request);
      if (!body) return BadBody(body.error(), path);
      if (auto only = OnlyMembers(*body, {"name"}); !only) return BadBody(only.error(), path);
      // The result has two layers, here and wherever the member readers are used: a failed result
      // is a fault in the member, while an empty optional means that no value was given. That is
      // why given and *given are tested separately.
      auto given = TextMember(*body, "name");
      if (!given) return BadBody(given.error(), path);
      if (*given) {
        if (auto valid = CheckIdentifier(**given); !valid) {
          return Problem(400, "request.invalid_name", "name " + valid.error().Text(), path);
        }
        name = **given;
      }
    }
    // Signing happens before mutex_ is taken, so the key work does not hold up other requests. The
    // clash test and the insertion then share one locked section, so two requests cannot both
    // claim the same subject.
    auto issued = Sign(NewSubject(name), {"korvel"}, Origin(request));
    if (!issued) return Problem(500, "central.internal", issued.error().Text(), path);
    std::lock_guard lock(mutex_);
    if (identities_.contains(issued->claims.subject))
      return Problem(409, "identity.conflict", "subject collision; retry", path);
    // Without this record Authenticate would answer the agent's next request with "token was not
    // issued by this Central".
    RecordLocked(*issued);
    identities_[issued->claims.subject] = IdentityRecord{"korvel", name, "", issued->token, issued->claims};
    return JsonResponse(201, IdentityJson(*issued));
  }
  const std::string& subject = seg[0];
  bool item = seg.size() == 1;
  bool refresh = seg.size() == 2 && seg[1] == "refresh";
  bool presentation = seg.size() == 2 && seg[1] == "presentation";
  if (!item && !refresh && !presentation) return Problem(404, "request.not_found", "no such resource", path);
  if (item && request.method != "GET" && request.method != "DELETE") return MethodNotAllowed("GET, DELETE", path);
  if (refresh && request.method != "POST") return MethodNotAllowed("POST", path);
  if (presentation && request.method != "GET") return MethodNotAllowed("GET", path);
  auto auth = Authenticate(request);
  if (auto* problem = std::get_if<HttpResponse>(&auth)) return *problem;
  const Caller& caller = std::get<Caller>(auth);
  // Both conditions are needed. A presentation token has the agent's subject and passes
  // Authenticate, but it lacks the korvel role; without the role test, whoever was given one could
  // refresh or remove the agent.
  if (!caller.claims.HasRole("korvel") || caller.claims.subject != subject) {
    return Problem(403, "auth.forbidden", "only the agent itself may use this resource", path);
  }
  if (auto bad = RejectBody(request, path)) return *bad;
  if (refresh || presentation) {
    auto issued =
        presentation ? Sign(subject, {"presentation"}, Origin(request)) : Sign(subject, {"korvel"}, Origin(request));
    if (!issued) return Problem(500, "central.internal", issued.error().Text(), path);
    // The flag makes a refresh replace the stored token while a presentation token is merely
    // recorded. A later GET on the agent thus still returns its korvel token, not the presentation
    // one.
    return StoreReissued(subject, *issued, refresh, "no such agent", path);
  }
  // Agents are looked up by subject alone: a token of another kind never
  // gets this far (the caller must be the agent itself).
  return ReadOrRemove(request, subject, "", "no such agent", path);
}

// Serves admins and apps alike; the caller must be an admin in both cases. Path, method, token and
// role are checked before the one-time password, so a request that fails one of those does not use
// up a grant.
HttpResponse Central::HandleManaged(const HttpRequest& request, const std::vector<std::string>& seg,
                                    const ManagedKind& managed) {
  std::string path = request.target.substr(0, request.target.find('?'));
  bool create = seg.empty();
  bool item = seg.size() == 1;
  bool refresh = seg.size() == 2 && seg[1] == "refresh";
  if (!create && !item && !refresh) return Problem(404, "request.not_found", "no such resource", path);
  if (create && request.method != "POST") return MethodNotAllowed("POST", path);
  if (item && request.method != "GET" && request.method != "DELETE") return MethodNotAllowed("GET, DELETE", path);
  if (refresh && request.method != "POST") return MethodNotAllowed("POST", path);
  auto auth = Authenticate(request);
  if (auto* problem = std::get_if<HttpResponse>(&auth)) return *problem;
  const Caller& caller = std::get<Caller>(auth);
  if (!caller.claims.HasRole("admin")) return Problem(403, "auth.forbidden", "an admin identity is required", path);
  {
    // The lock ends with this block because CreateManaged, ReadOrRemove and StoreReissued each
    // take mutex_ themselves.
    std::lock_guard lock(mutex_);
    if (auto challenge = OtpGuardLocked(caller.claims, path)) return *challenge;
  }
  if (create) return CreateManaged(request, managed, path);
  if (auto bad = RejectBody(request, path)) return *bad;
  const std::string& subject = seg[0];
  // Passing the kind keeps the two collections apart: the subject of an app asked for under
  // /admins is answered with 404.
  if (!refresh) return ReadOrRemove(request, subject, managed.kind, managed.not_found, path);
  std::string email;
  {
    // The address is copied out because the new claims must carry it again. The lock is given up
    // while Sign runs, so the identity may disappear in between; StoreReissued looks it up once
    // more for that reason.
    std::lock_guard lock(mutex_);
    auto it = identities_.find(subject);
    if (it == identities_.end() || it->second.kind != managed.kind) {
      return Problem(404, "identity.not_found", managed.not_found, path);
    }
    email = it->second.email;
  }
  auto issued = Sign(subject, {managed.kind}, Origin(request), {}, {}, email);
  if (!issued) return Problem(500, "central.internal", issued.error().Text(), path);
  return StoreReissued(subject, *issued, true, managed.not_found, path);
}

// Expects that HandleManaged has already checked the admin role and the one-time password. Nothing
// is stored until the whole body has been checked and the token signed, so a refused request
// leaves no identity behind.
HttpResponse Central::CreateManaged(const HttpRequest& request, const ManagedKind& managed, const std::string& path) {
  auto body = JsonBody(request);
  if (!body) return BadBody(body.error(), path);
  // For an app, "email" counts as an unknown member and fails the request; it is not silently
  // dropped.
  auto only = managed.with_email ? OnlyMembers(*body, {"name", "email"}) : OnlyMembers(*body, {"name"});
  if (!only) return BadBody(only.error(), path);
  auto name = TextMember(*body, "name");
  if (!name) return BadBody(name.error(), path);
  // Starts as a success without a value, so for kinds without an address the variable is valid
  // though it is never filled.
  Result<std::optional<std::string>> email = std::optional<std::string>();
  if (managed.with_email) {
    email = TextMember(*body, "email");
    if (!email) return BadBody(email.error(), path);
  }
  if (!*name) return Problem(400, "request.invalid_name", "name is required", path);
  if (auto valid = CheckIdentifier(**name); !valid) {
    return Problem(400, "request.invalid_name", "name " + valid.error().Text(), path);
  }
  std::string address;
  if (managed.with_email) {
    // A light test: the address must not be blank and must contain '@'. "a@b" passes, "abc" does
    // not.
    if (!*email || IsBlank(**email) || (*email)->find('@') == std::string::npos) {
      return Problem(400, "request.invalid_email", "a valid e-mail address is required", path);
    }
    address = **email;
  }
  // The two empty arguments stand where HandleTokenExchange passes the app and the list of agents;
  // tokens made here carry neither.
  auto issued = Sign(NewSubject(**name), {managed.kind}, Origin(request), {}, {}, address);
  if (!issued) return Problem(500, "central.internal", issued.error().Text(), path);
  std::lock_guard lock(mutex_);
  RecordLocked(*issued);
  identities_[issued->claims.subject] = IdentityRecord{managed.kind, **name, address, issued->token, issued->claims};
  return JsonResponse(201, IdentityJson(*issued));
}

// Second half of a reissue, run after Sign without the lock. If the identity was removed
// meanwhile, the answer is 404 and the new token is not recorded, so Authenticate would refuse it.
// With replace false the identity keeps its current token.
HttpResponse Central::StoreReissued(const std::string& subject, const Issued& issued, bool replace,
                                    std::string_view not_found, const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = identities_.find(subject);
  if (it == identities_.end()) return Problem(404, "identity.not_found", not_found, path);
  RecordLocked(issued);
  if (replace) {
    it->second.token = issued.token;
    it->second.claims = issued.claims;
  }
  return JsonResponse(200, IdentityJson(issued));
}

// Handles GET and DELETE together, since both answer with the identity. An empty kind matches an
// identity of whichever kind. After a removal, tokens of that subject that need an identity fail
// in Authenticate with auth.identity_removed.
HttpResponse Central::ReadOrRemove(const HttpRequest& request, const std::string& subject, std::string_view kind,
                                   std::string_view not_found, const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = identities_.find(subject);
  if (it == identities_.end() || (!kind.empty() && it->second.kind != kind)) {
    return Problem(404, "identity.not_found", not_found, path);
  }
  // The body must be built before the erase, which invalidates the iterator; this is how DELETE
  // can still return what it removed.
  OJson body = IdentityJson(Issued{it->second.token, it->second.claims});
  if (request.method == "DELETE") identities_.erase(it);
  return JsonResponse(200, body);
}

// Trades the presentation tokens of one or more agents for a controller token. The agents'
// subjects go into its korvels claim, and HandleJobs later accepts jobs for just those agents. The
// caller becomes the app of the token.
HttpResponse Central::HandleTokenExchange(const HttpRequest& request) {
  std::string path = request.target.substr(0, request.target.find('?'));
  auto auth = Authenticate(request);
  if (auto* problem = std::get_if<HttpResponse>(&auth)) return *problem;
  const Caller& caller = std::get<Caller>(auth);
  if (!caller.claims.HasRole("app") && !caller.claims.HasRole("korvel")) {
    return Problem(403, "auth.forbidden", "an app or korvel identity is required", path);
  }
  auto body = JsonBody(request);
  if (!body) return BadBody(body.error(), path);
  if (auto only = OnlyMembers(*body, {"korvel_presentation_tokens", "controller"}); !only)
    return BadBody(only.error(), path);
  auto tokens = TextListMember(*body, "korvel_presentation_tokens");
  auto controller = TextMember(*body, "controller");
  if (!tokens) return BadBody(tokens.error(), path);
  if (!controller) return BadBody(controller.error(), path);
  if (!*controller) return Problem(400, "request.invalid_controller", "controller is required", path);
  if (auto valid = CheckIdentifier(**controller); !valid) {
    return Problem(400, "request.invalid_controller", "controller " + valid.error().Text(), path);
  }
  if (!*tokens || (*tokens)->empty()) {
    return Problem(400, "request.invalid_body", "at least one korvel presentation token is required", path);
  }
  std::vector<std::string> korvels;
  int64_t now = Now();
  // The first token that fails ends the request, so a controller token is never issued for part of
  // the list. The message counts from 1: a fault at index 0 is reported as "presentation token 1".
  for (std::size_t i = 0; i < (*tokens)->size(); ++i) {
    VerifiedToken v = tokens_->Verify((**tokens)[i], now);
    std::string detail;
    if (!v.ok()) {
      detail = v.reason;
    } else if (!v.claims.HasRole("presentation")) {
      detail = "token is not a presentation token";
    } else {
      // Taken per token and after Verify, so the signature checks run without the lock. The
      // presentation token must be unrevoked, and its agent must still be registered under the
      // kind "korvel".
      std::lock_guard lock(mutex_);
      auto it = identities_.find(v.claims.subject);
      if (revoked_.contains(v.claims.token_id)) {
        detail = "token has been revoked";
      } else if (it == identities_.end() || it->second.kind != "korvel") {
        detail = "the agent of this token is not registered";
      }
    }
    if (!detail.empty()) {
      return Problem(403, "auth.invalid_presentation_token", fmt::format("presentation token {}: {}", i + 1, detail),
                     path);
    }
    // Two tokens of the same agent add its subject once. This matters beyond tidiness: HandleJobs
    // lets a job leave out "korvel" when the list has exactly one entry, and a duplicate would
    // make it two.
    if (std::find(korvels.begin(), korvels.end(), v.claims.subject) == korvels.end())
      korvels.push_back(v.claims.subject);
  }
  auto issued = Sign(**controller, {"controller"}, Origin(request), caller.claims.subject, korvels);
  if (!issued) return Problem(500, "central.internal", issued.error().Text(), path);
  std::lock_guard lock(mutex_);
  RecordLocked(*issued);
  // Grants are kept per controller and token id, so a second exchange for the same controller adds
  // a grant beside the earlier one and does not overwrite it.
  controllers_[**controller][issued->claims.token_id] =
      ControllerGrant{caller.claims.subject, korvels, issued->claims.expires_at};
  return JsonResponse(200, IdentityJson(*issued));
}

// Second half of the exchange that OtpGuardLocked starts. The order for a client is: guarded
// request, 403, this call with the code, then the same guarded request again. Success returns 204
// and leaves a grant for that admin's next guarded request.
HttpResponse Central::HandleOtp(const HttpRequest& request) {
  std::string path = request.target.substr(0, request.target.find('?'));
  auto auth = Authenticate(request);
  if (auto* problem = std::get_if<HttpResponse>(&auth)) return *problem;
  const Caller& caller = std::get<Caller>(auth);
  if (!caller.claims.HasRole("admin")) return Problem(403, "auth.forbidden", "an admin identity is required", path);
  auto body = JsonBody(request);
  if (!body) return BadBody(body.error(), path);
  if (auto only = OnlyMembers(*body, {"otp"}); !only) return BadBody(only.error(), path);
  auto code = TextMember(*body, "otp");
  if (!code) return BadBody(code.error(), path);
  if (!*code) return Problem(400, "request.invalid_body", "otp is required", path);
  std::lock_guard lock(mutex_);
  if (options_.otp_code.empty()) return Problem(409, "auth.otp_not_required", "no one-time password is required", path);
  OtpState& state = otp_[caller.claims.subject];
  auto now = std::chrono::steady_clock::now();
  // A code sent without an open challenge gets the same answer as one that comes too late; in both
  // cases the client must repeat the guarded request to open a new challenge.
  if (!state.challenge_at || now - *state.challenge_at > otp_challenge_ttl_) {
    state.challenge_at.reset();
    return Problem(403, "auth.otp_challenge_expired", "the one-time password challenge has expired", path);
  }
  // A wrong code leaves the challenge open with its original start time, so the client may try
  // again until the lifetime runs out.
  if (**code != options_.otp_code)
    return Problem(403, "auth.otp_verify_failed", "the one-time password is wrong", path);
  // Closing the challenge together with setting the grant means that sending the same code again
  // gives no second grant; that takes a new challenge.
  state.challenge_at.reset();
  state.granted = true;
  return NoContent();
}

// Stores a new job and returns a copy, which the callers publish after releasing the lock. The
// caller must hold mutex_ and must have set name, app, controller, type and korvel: fields is
// const, and reading a missing key through operator[] of a const JSON object is undefined.
Result<OJson> Central::CreateJobLocked(const OJson& fields, std::optional<PayloadRecord> payload) {
  std::string now = NowRfc3339();
  OJson job;
  // An id or a status in the fields comes from TestCreateJob; HandleJobs refuses both as unknown
  // members, so its jobs get a fresh id and start as "pending".
  job["id"] = fields.contains("id") ? fields["id"].get<std::string>() : NewUuid();
  if (jobs_.contains(job["id"].get<std::string>())) return Fail("a job with this id exists");
  job["name"] = fields["name"];
  job["app"] = fields["app"];
  job["controller"] = fields["controller"];
  job["status"] = fields.contains("status") ? fields["status"] : OJson("pending");
  job["type"] = fields["type"];
  // An empty device, like an empty language tag below, is treated as absent, so the job never
  // carries either member with an empty text.
  if (fields.contains("device") && !fields["device"].get<std::string>().empty()) job["device"] = fields["device"];
  if (fields.contains("language_tag") && !fields["language_tag"].get<std::string>().empty()) {
    job["language_tag"] = fields["language_tag"];
  }
  job["korvel"] = fields["korvel"];
  job["created_at"] = now;
  job["modified_at"] = now;
  std::string id = job["id"].get<std::string>();
  // The map and the order list must grow together: the test listings walk job_order_ in order of
  // creation and read each entry with jobs_.at(id), which throws if the id is not in the map.
  jobs_[id] = JobRecord{job, std::move(payload)};
  job_order_.push_back(id);
  return job;
}

// Reads the "payload" member of an assignment.
static Result<std::optional<std::tuple<std::string, std::string, std::string>>> ReadPayload(const OJson& body) {
  using Out = std::optional<std::tuple<std::string, std::string, std::string>>;
  // There are three outcomes: an error, an empty optional when the member is missing or null, and
  // a tuple of the decoded bytes, the content type and the file name.
  auto it = body.find("payload");
  if (it == body.end() || it->is_null()) return Out();
  if (!it->is_object()) return Fail("member \"payload\" must be an object");
  if (auto only = OnlyMembers(*it, {"content", "content_type", "file_name"}); !only) {
    return FailWrap(only.error(), "payload");
  }
  auto content = TextMember(*it, "content");
  auto type = TextMember(*it, "content_type");
  auto file = TextMember(*it, "file_name");
  if (!content || !type || !file) return Fail("payload members must be texts");
  if (!*content) return Fail("payload content is required");
  // Decoding here refuses bad base64 before a job exists. The job then holds the raw bytes, which
  // HandleJobs encodes again when the agent fetches them.
  auto bytes = Base64Decode(**content);
  if (!bytes) return FailWrap(bytes.error(), "payload content is not standard base64");
  if (!*type || IsBlank(**type)) return Fail("payload content_type is required");
  return Out(std::make_tuple(std::move(*bytes), **type, file->value_or("")));
}

// Joins the two ends of a job. A controller posts one: it is checked, tied to an agent, stored
// under the lock and published. That agent later fetches the content from /api/jobs/<id>/payload
// with its own token.
HttpResponse Central::HandleJobs(const HttpRequest& request, const std::vector<std::string>& seg) {
  std::string path = request.target.substr(0, request.target.find('?'));
  if (seg.empty()) {
    if (request.method != "POST") return MethodNotAllowed("POST", path);
    auto auth = Authenticate(request);
    if (auto* problem = std::get_if<HttpResponse>(&auth)) return *problem;
    const Caller& caller = std::get<Caller>(auth);
    if (!caller.claims.HasRole("controller"))
      return Problem(403, "auth.forbidden", "a controller identity is required", path);
    {
      std::lock_guard lock(mutex_);
      if (jobs_fault_) {
        // The status is copied first because the next line may destroy the fault. A count of 2
        // fails two posts (2 to 1, then 1 to 0 and cleared) and lets the third through; a count of
        // 0 never reaches the decrement, so the fault stays until it is cleared. It is applied
        // before the body is read, so malformed posts count too.
        const int status = jobs_fault_->status;
        if (jobs_fault_->remaining > 0 && --jobs_fault_->remaining == 0) jobs_fault_.reset();
        return Problem(status, "test.injected_fault", "job post fault injected", path);
      }
    }
    auto body = JsonBody(request);
    if (!body) return BadBody(body.error(), path);
    if (auto only = OnlyMembers(*body, {"name", "type", "device", "korvel", "language_tag", "payload"}); !only) {
      return BadBody(only.error(), path);
    }
    OJson fields;
    // Copies just the members that were given, so the contains() tests below can tell a missing
    // member from an empty one.
    for (const char* key : {"name", "type", "device", "korvel", "language_tag"}) {
      auto v = TextMember(*body, key);
      if (!v) return BadBody(v.error(), path);
      if (*v) fields[key] = **v;
    }
    if (!fields.contains("name") || IsBlank(fields["name"].get<std::string>())) {
      return Problem(400, "job.invalid", "job name is empty", path);
    }
    if (!fields.contains("type") || !IsKnownJobType(fields["type"].get<std::string>())) {
      return Problem(400, "job.invalid", "unknown job type: " + fields.value("type", std::string()), path);
    }
    if (fields.contains("language_tag") && !LooksLikeLanguageTag(fields["language_tag"].get<std::string>())) {
      return Problem(400, "job.invalid", "invalid language tag", path);
    }
    auto payload = ReadPayload(*body);
    if (!payload) return BadBody(payload.error(), path);
    const auto& kvl = caller.claims.korvels;
    std::string korvel = fields.value("korvel", std::string());
    // The agent may be left out when the token names exactly one. With none or several the choice
    // would be unclear, so the request fails with 400; a named agent must be in the token's list.
    if (korvel.empty()) {
      if (kvl.size() != 1)
        return Problem(400, "job.korvel_required", "the controller serves several agents; name one", path);
      korvel = kvl.front();
    } else if (std::find(kvl.begin(), kvl.end(), korvel) == kvl.end()) {
      return Problem(403, "job.korvel_not_permitted", "the controller has no access to this agent", path);
    }
    fields["korvel"] = korvel;
    // The app and the controller come from the token, never from the body, in which both are
    // unknown members.
    fields["app"] = caller.claims.app;
    fields["controller"] = caller.claims.subject;
    std::optional<PayloadRecord> record;
    if (*payload) record = PayloadRecord{std::get<0>(**payload), std::get<1>(**payload), std::get<2>(**payload)};
    OJson job;
    {
      std::lock_guard lock(mutex_);
      // A controller token can outlive the registration of an agent it names. The check shares one
      // locked section with the creation, so the agent cannot be removed between the two.
      auto agent = identities_.find(korvel);
      if (agent == identities_.end() || agent->second.kind != "korvel") {
        return Problem(409, "job.korvel_unknown", "the agent is not registered", path);
      }
      auto created = CreateJobLocked(fields, std::move(record));
      // A failure here means that a freshly made id already exists, which is not the client's
      // doing, hence 500. TestCreateJob answers the same error with 409, because there the caller
      // may have chosen the id.
      if (!created) return Problem(500, "central.internal", created.error().Text(), path);
      job = std::move(*created);
    }
    // Publishing uses the local copy of the job, outside the lock, so a slow broker does not block
    // other requests.
    if (!PublishJob(job)) return Problem(503, "broker.unavailable", "the job could not be published", path);
    return JsonResponse(201, job);
  }
  if (seg.size() != 2 || seg[1] != "payload") return Problem(404, "request.not_found", "no such resource", path);
  if (request.method != "GET") return MethodNotAllowed("GET", path);
  auto auth = Authenticate(request);
  if (auto* problem = std::get_if<HttpResponse>(&auth)) return *problem;
  const Caller& caller = std::get<Caller>(auth);
  if (!caller.claims.HasRole("korvel")) return Problem(403, "auth.forbidden", "a korvel identity is required", path);
  std::lock_guard lock(mutex_);
  std::chrono::milliseconds delay{0};
  if (payload_fault_) {
    // The fault is copied before it is counted down, because the last use resets it and its delay
    // and status are still needed. The count works as for job posts: 0 means no limit.
    PayloadFault fault = *payload_fault_;
    if (payload_fault_->remaining > 0 && --payload_fault_->remaining == 0) payload_fault_.reset();
    delay = fault.delay;
    // Status 0 stands for a fault that just delays: the real answer is built below and carries the
    // delay. The wait is handed on in the response and not slept here, so mutex_ is not held for
    // its duration.
    if (fault.status != 0) {
      HttpResponse r = Problem(fault.status, "test.injected_fault", "payload fault injected", path);
      r.delay = delay;
      return r;
    }
  }
  HttpResponse r;
  auto job = jobs_.find(seg[0]);
  if (job == jobs_.end()) {
    r = Problem(404, "job.not_found", "no such job", path);
  } else if (job->second.job["korvel"] != caller.claims.subject) {
    r = Problem(403, "auth.forbidden", "the job belongs to another agent", path);
  } else if (!job->second.payload) {
    r = Problem(404, "payload.not_found", "the job has no payload", path);
  } else {
    OJson body;
    body["content"] = Base64Encode(job->second.payload->content);
    body["content_type"] = job->second.payload->content_type;
    if (!job->second.payload->file_name.empty()) body["file_name"] = job->second.payload->file_name;
    r = JsonResponse(200, body);
  }
  r.delay = delay;
  return r;
}

// ---- test controls ----

HttpResponse Central::HandleTest(const HttpRequest& request, const std::vector<std::string>& seg,
                                 const std::map<std::string, std::string>& query) {
  std::string path = request.target.substr(0, request.target.find('?'));
  // Returns a finished 405 when the method differs and nothing when it fits, so each control can
  // check its method in one line.
  auto need = [&](std::string_view method) -> std::optional<HttpResponse> {
    if (request.method != method) return MethodNotAllowed(method, path);
    return std::nullopt;
  };
  // For controls whose body is optional: an empty body becomes an empty object, and the member
  // readers then find no values and the defaults apply.
  auto body_or_empty = [&]() -> Result<OJson> {
    if (request.body.empty()) return OJson::object();
    return JsonBody(request);
  };
  if (seg.empty()) return Problem(404, "request.not_found", "no such resource", path);
  const std::string& what = seg[0];

  if (what == "events" && seg.size() == 1) {
    if (auto bad = need("GET")) return *bad;
    uint64_t since = 0;
    long wait_ms = 0;
    // std::stoull and std::stol throw on text without a number and on values out of range; both
    // exceptions derive from std::exception and end here as a 400.
    try {
      if (query.contains("since")) since = std::stoull(query.at("since"));
      if (query.contains("wait_ms")) wait_ms = std::stol(query.at("wait_ms"));
    } catch (const std::exception&) {
      return Problem(400, "request.invalid_query", "since and wait_ms must be numbers", path);
    }
    std::string kind = query.contains("kind") ? query.at("kind") : "";
    // A long poll that does not block this thread: when no matching event is there yet, the answer
    // carries just what to wait for and how long. The wait is capped, so wait_ms=90000 gives 60
    // seconds. A wait of 0 or less answers at once with what is there.
    if (wait_ms > 0 && !events_.HasSince(since, kind)) {
      HttpResponse r;
      r.wait_since = since;
      r.wait_kind = kind;
      r.wait_for = std::chrono::milliseconds(std::min<long>(wait_ms, 60000));
      return r;
    }
    return EventsResponse(since, kind);
  }
  if (what == "state" && seg.size() == 1) {
    if (auto bad = need("GET")) return *bad;
    // One lock covers the whole snapshot, so the identities, jobs, devices and connections in it
    // belong to the same moment.
    std::lock_guard lock(mutex_);
    OJson out;
    out["identities"] = OJson::array();
    for (const auto& [subject, rec] : identities_) {
      out["identities"].push_back(OJson{{"subject", subject}, {"kind", rec.kind}, {"name", rec.name}});
    }
    out["jobs"] = OJson::array();
    for (const auto& id : job_order_) out["jobs"].push_back(jobs_.at(id).job);
    out["devices"] = OJson::object();
    for (const auto& [agent, devices] : devices_) {
      for (const auto& [name, state] : devices) out["devices"][agent][name] = state;
    }
    out["connections"] = OJson::array();
    for (const auto& [id, c] : connections_) {
      out["connections"].push_back(OJson{{"client_id", c.client_id},
                                         {"subject", c.identity.subject},
                                         {"role", c.identity.role},
                                         {"app", c.identity.app}});
    }
    out["revoked"] = revoked_;
    out["active_kid"] = tokens_->ActiveKid();
    return JsonResponse(200, out);
  }
  if (what == "jobs") {
    if (seg.size() == 1 && request.method == "POST") {
      auto body = JsonBody(request);
      if (!body) return BadBody(body.error(), path);
      return TestCreateJob(*body);
    }
    if (seg.size() == 1) {
      if (auto bad = need("GET")) return *bad;
      std::lock_guard lock(mutex_);
      OJson list = OJson::array();
      for (const auto& id : job_order_) list.push_back(jobs_.at(id).job);
      return JsonResponse(200, list);
    }
    if (seg.size() == 2) {
      if (auto bad = need("GET")) return *bad;
      std::lock_guard lock(mutex_);
      auto it = jobs_.find(seg[1]);
      if (it == jobs_.end()) return Problem(404, "job.not_found", "no such job", path);
      return JsonResponse(200, it->second.job);
    }
    if (seg.size() == 3 && (seg[2] == "cancel" || seg[2] == "delete")) {
      if (auto bad = need("POST")) return *bad;
      OJson job;
      {
        std::lock_guard lock(mutex_);
        auto it = jobs_.find(seg[1]);
        if (it == jobs_.end()) return Problem(404, "job.not_found", "no such job", path);
        // The word from the path becomes the status as it stands, "cancel" or "delete". The job is
        // not erased, so it can still be read afterwards with its new status.
        it->second.job["status"] = seg[2];
        it->second.job["modified_at"] = NowRfc3339();
        job = it->second.job;
      }
      if (!PublishJob(job)) return Problem(503, "broker.unavailable", "the job could not be published", path);
      return JsonResponse(200, job);
    }
    return Problem(404, "request.not_found", "no such resource", path);
  }
  if (what == "publish" && seg.size() == 1) {
    if (auto bad = need("POST")) return *bad;
    auto body = JsonBody(request);
    if (!body) return BadBody(body.error(), path);
    auto topic = TextMember(*body, "topic");
    auto raw = TextMember(*body, "payload");
    auto qos = IntMember(*body, "qos");
    auto retain = BoolMember(*body, "retain");
    // count: the message is published that many times, each payload ending
    // in ":<n>" (n from 0), so that a burst reaches the subscribers at once.
    auto count = IntMember(*body, "count");
    if (!topic || !raw || !qos || !retain || !count)
      return Problem(400, "request.invalid_body", "topic, payload, qos, retain or count has the wrong type", path);
    if (count->value_or(1) < 1 || count->value_or(1) > 100000)
      return Problem(400, "request.invalid_body", "count must be 1..100000", path);
    if (!*topic || !mqtt::IsValidTopicName(**topic))
      return Problem(400, "request.invalid_body", "a valid topic is required", path);
    std::string payload = raw->value_or("");
    // A "json" member wins over "payload" and is written out as compact JSON, so a test can give
    // the message as an object without escaping it into a text.
    if (body->contains("json")) payload = (*body)["json"].dump();
    int q = static_cast<int>(qos->value_or(1));
    if (q < 0 || q > 1) return Problem(400, "request.invalid_body", "qos must be 0 or 1", path);
    Publisher* publisher;
    {
      // Just the pointer is read under the lock. The loop below may send up to 100000 messages and
      // must not hold mutex_ meanwhile.
      std::lock_guard lock(mutex_);
      publisher = publisher_;
    }
    if (publisher == nullptr) return Problem(503, "broker.unavailable", "the message could not be published", path);
    for (int64_t n = 0; n < count->value_or(1); ++n) {
      // The suffix depends on whether count was given, not on its value: payload "x" goes out as
      // "x" without a count, but as "x:0" with a count of 1. A failed message ends the burst, and
      // the earlier ones stay sent.
      std::string body_n = count->has_value() ? payload + ":" + std::to_string(n) : payload;
      if (!publisher->Publish(**topic, std::move(body_n), static_cast<uint8_t>(q), retain->value_or(false))) {
        return Problem(503, "broker.unavailable", "the message could not be published", path);
      }
    }
    return JsonResponse(200, OJson{{"topic", **topic}, {"bytes", payload.size()}});
  }
  if (what == "faults" && seg.size() == 1) return TestFaults(request);
  if (what == "framing" && seg.size() == 1) return TestFraming(request);
  if (what == "broker" && seg.size() <= 2) return TestBroker(request, seg.size() == 2 ? seg[1] : "");
  if (what == "revoke" && seg.size() == 1) {
    if (auto bad = need("POST")) return *bad;
    auto body = JsonBody(request);
    if (!body) return BadBody(body.error(), path);
    auto token = TextMember(*body, "token");
    auto jti = TextMember(*body, "jti");
    auto disconnect = BoolMember(*body, "disconnect");
    if (!token || !jti || !disconnect)
      return Problem(400, "request.invalid_body", "token, jti or disconnect has the wrong type", path);
    std::string id = jti->value_or("");
    if (*token) {
      VerifiedToken v = tokens_->Verify(**token, Now());
      id = v.claims.token_id;
    }
    if (id.empty()) return Problem(400, "request.invalid_body", "token or jti is required", path);
    // The disconnectors are collected under the lock and called after it. Called inside the loop,
    // they would run with mutex_ held and could change connections_ while it is being walked.
    std::vector<Disconnector> targets;
    {
      std::lock_guard lock(mutex_);
      if (!token_records_.contains(id))
        return Problem(404, "token.not_found", "no token with this id was issued", path);
      // This entry alone makes Authenticate and the token exchange refuse the token. Open MQTT
      // connections that used it are closed here just when "disconnect" is true.
      revoked_.insert(id);
      if (disconnect->value_or(false)) {
        for (const auto& [cid, c] : connections_) {
          if (c.identity.token_id == id) targets.push_back(c.disconnector);
        }
      }
    }
    for (auto& d : targets) d(mqtt::reason::kNotAuthorized, "token has been revoked");
    return JsonResponse(200, OJson{{"revoked", id}, {"disconnected", targets.size()}});
  }
  if (what == "disconnect" && seg.size() == 1) {
    if (auto bad = need("POST")) return *bad;
    auto body = JsonBody(request);
    if (!body) return BadBody(body.error(), path);
    auto client_id = TextMember(*body, "client_id");
    auto subject = TextMember(*body, "subject");
    auto code = IntMember(*body, "reason_code");
    auto reason = TextMember(*body, "reason_string");
    if (!client_id || !subject || !code || !reason)
      return Problem(400, "request.invalid_body", "a member has the wrong type", path);
    // The code must fit the single byte that MQTT 5 has for a reason code; the cast below depends
    // on this range.
    if (!*code || **code < 0 || **code > 255)
      return Problem(400, "request.invalid_body", "reason_code 0..255 is required", path);
    if (!*client_id && !*subject) return Problem(400, "request.invalid_body", "client_id or subject is required", path);
    std::vector<Disconnector> targets;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [cid, c] : connections_) {
        // The two members are alternatives, not a joint filter: a connection that matches either
        // one is closed, and one that matches both is listed once.
        if ((*client_id && c.client_id == **client_id) || (*subject && c.identity.subject == **subject)) {
          targets.push_back(c.disconnector);
        }
      }
    }
    for (auto& d : targets) d(static_cast<uint8_t>(**code), reason->value_or(""));
    return JsonResponse(200, OJson{{"disconnected", targets.size()}});
  }
  if (what == "connections" && seg.size() == 1) {
    if (auto bad = need("GET")) return *bad;
    std::lock_guard lock(mutex_);
    OJson list = OJson::array();
    for (const auto& [id, c] : connections_) {
      list.push_back(OJson{{"client_id", c.client_id},
                           {"subject", c.identity.subject},
                           {"role", c.identity.role},
                           {"app", c.identity.app},
                           {"token_id", c.identity.token_id}});
    }
    return JsonResponse(200, list);
  }
  if (what == "keys" && seg.size() == 1) {
    if (auto bad = need("POST")) return *bad;
    auto body = JsonBody(request);
    if (!body) return BadBody(body.error(), path);
    auto active = TextMember(*body, "active");
    if (!active || !*active) return Problem(400, "request.invalid_body", "active kid is required", path);
    // Moves the signing to another existing key, which lets a test see how clients cope with a
    // change of key. TestMintToken follows the active kid too.
    if (!tokens_->SetActiveKid(**active)) return Problem(404, "key.not_found", "no key with this kid", path);
    return JsonResponse(200, OJson{{"active", **active}});
  }
  if (what == "tokens" && seg.size() == 1) {
    if (auto bad = need("POST")) return *bad;
    auto body = JsonBody(request);
    if (!body) return BadBody(body.error(), path);
    return TestMintToken(request, *body);
  }
  if (what == "otp" && seg.size() == 1) {
    if (auto bad = need("POST")) return *bad;
    auto body = body_or_empty();
    if (!body) return BadBody(body.error(), path);
    auto ttl = IntMember(*body, "challenge_ttl_ms");
    auto reset = BoolMember(*body, "reset");
    if (!ttl || !reset) return Problem(400, "request.invalid_body", "a member has the wrong type", path);
    std::lock_guard lock(mutex_);
    // A short lifetime lets a test reach auth.otp_challenge_expired without a long wait. It also
    // applies to challenges already open, because just their start time is stored. A reset drops
    // grants along with challenges.
    if (*ttl) otp_challenge_ttl_ = std::chrono::milliseconds(**ttl);
    if (reset->value_or(false)) otp_.clear();
    return JsonResponse(200, OJson{{"challenge_ttl_ms", otp_challenge_ttl_.count()}});
  }
  return Problem(404, "request.not_found", "no such test control", path);
}

// Reads and checks all the members into locals and applies them at the end under one lock, so a
// fault in one member leaves every setting as it was. Both GET and POST answer with the resulting
// state.
HttpResponse Central::TestFaults(const HttpRequest& request) {
  std::string path = request.target.substr(0, request.target.find('?'));
  // Reads the shared faults without locking, so mutex_ must be held at the call; the POST path
  // calls it inside the lock under which it has just made its changes. A fault that is not armed
  // is shown as null.
  auto show = [&] {
    OJson out;
    out["jwks"] = jwks_fault_ ? OJson{{"status", jwks_fault_->status}, {"body", jwks_fault_->body}} : OJson();
    out["payload"] = payload_fault_ ? OJson{{"delay_ms", payload_fault_->delay.count()},
                                            {"status", payload_fault_->status},
                                            {"count", payload_fault_->remaining}}
                                    : OJson();
    out["jobs"] = jobs_fault_ ? OJson{{"status", jobs_fault_->status}, {"count", jobs_fault_->remaining}} : OJson();
    out["connect"] = connect_fault_ ? OJson{{"reason_code", connect_fault_->reason_code},
                                            {"reason_string", connect_fault_->reason_string},
                                            {"count", connect_fault_->remaining}}
                                    : OJson();
    return JsonResponse(200, out);
  };
  if (request.method == "GET") {
    std::lock_guard lock(mutex_);
    return show();
  }
  if (request.method != "POST") return MethodNotAllowed("GET, POST", path);
  auto body = JsonBody(request);
  if (!body) return BadBody(body.error(), path);
  if (auto only = OnlyMembers(*body, {"jwks", "payload", "connect", "jobs"}); !only) return BadBody(only.error(), path);
  // The nested optional tells three cases apart: outer empty, the member was not sent and the
  // fault stays; inner empty, it was null and the fault is cleared; both filled, a new fault is
  // armed.
  std::optional<std::optional<JwksFault>> jwks;
  // The job fault borrows PayloadFault with a delay of zero; HandleJobs reads just its status and
  // count.
  std::optional<std::optional<PayloadFault>> jobs;
  if (auto it = body->find("jobs"); it != body->end()) {
    if (it->is_null()) {
      // emplace() without arguments fills the outer optional with an empty inner one, which is the
      // "clear it" case.
      jobs.emplace();
    } else {
      if (!it->is_object()) return Problem(400, "request.invalid_body", "jobs must be an object or null", path);
      auto status = IntMember(*it, "status");
      auto count = IntMember(*it, "count");
      if (!status || !count || !*status || **status < 400 || **status > 599) {
        return Problem(400, "request.invalid_body", "jobs needs a status 400..599 (and a count) or null", path);
      }
      jobs.emplace(
          PayloadFault{std::chrono::milliseconds(0), static_cast<int>(**status), static_cast<int>(count->value_or(0))});
    }
  }
  std::optional<std::optional<PayloadFault>> payload;
  std::optional<std::optional<ConnectFault>> connect;
  if (auto it = body->find("jwks"); it != body->end()) {
    if (it->is_null()) {
      jwks.emplace();
    } else if (!it->is_object()) {
      return Problem(400, "request.invalid_body", "jwks must be an object or null", path);
    } else {
      auto status = IntMember(*it, "status");
      auto text = TextMember(*it, "body");
      if (!status || !text || !*status || **status < 400 || **status > 599) {
        return Problem(400, "request.invalid_body", "jwks needs a status from 400 to 599", path);
      }
      jwks.emplace(JwksFault{static_cast<int>(**status), text->value_or("")});
    }
  }
  if (auto it = body->find("payload"); it != body->end()) {
    if (it->is_null()) {
      payload.emplace();
    } else if (!it->is_object()) {
      return Problem(400, "request.invalid_body", "payload must be an object or null", path);
    } else {
      auto delay = IntMember(*it, "delay_ms");
      auto status = IntMember(*it, "status");
      auto count = IntMember(*it, "count");
      // The status may be left out here, unlike for the other HTTP faults. It is then stored as 0,
      // which HandleJobs reads as a delay without an error.
      if (!delay || !status || !count || (*status && (**status < 400 || **status > 599)) || delay->value_or(0) < 0 ||
          delay->value_or(0) > 600000) {
        return Problem(400, "request.invalid_body", "payload needs delay_ms 0..600000 and/or a status 400..599", path);
      }
      payload.emplace(PayloadFault{std::chrono::milliseconds(delay->value_or(0)), static_cast<int>(status->value_or(0)),
                                   static_cast<int>(count->value_or(0))});
    }
  }
  if (auto it = body->find("connect"); it != body->end()) {
    if (it->is_null()) {
      connect.emplace();
    } else if (!it->is_object()) {
      return Problem(400, "request.invalid_body", "connect must be an object or null", path);
    } else {
      auto code = IntMember(*it, "reason_code");
      auto reason = TextMember(*it, "reason_string");
      auto count = IntMember(*it, "count");
      // In MQTT 5, reason codes from 0x80 up mean failure, so a lower code could not refuse the
      // connection.
      if (!code || !reason || !count || !*code || **code < 0x80 || **code > 0xFF) {
        return Problem(400, "request.invalid_body", "connect needs a refusing reason_code 128..255", path);
      }
      connect.emplace(
          ConnectFault{static_cast<uint8_t>(**code), reason->value_or(""), static_cast<int>(count->value_or(0))});
    }
  }
  std::lock_guard lock(mutex_);
  // Just the members that were sent are assigned; the rest keep their armed fault and its
  // remaining count.
  if (jwks) jwks_fault_ = *jwks;
  if (payload) payload_fault_ = *payload;
  if (connect) connect_fault_ = *connect;
  if (jobs) jobs_fault_ = *jobs;
  return show();
}

// GET shows the framing of downstream WebSocket data and the armed cuts.
// POST changes them: {"mode": "random", "max_chunk": 64, "seed": 7} (each
// member optional; a new mode applies to the next write of every
// connection), {"cut": {"how": "reset"|"close", "client_id": "...",
// "count": 1}} arms cuts in the middle of the next downstream packet
// (client_id optional: any connection), {"cut": null} disarms them.
HttpResponse Central::TestFraming(const HttpRequest& request) {
  std::string path = "/test/framing";
  if (request.method == "GET") return JsonResponse(200, framing_.ToJson());
  if (request.method != "POST") return MethodNotAllowed("GET, POST", path);
  auto body = JsonBody(request);
  if (!body) return BadBody(body.error(), path);
  if (auto only = OnlyMembers(*body, {"mode", "max_chunk", "seed", "cut"}); !only) return BadBody(only.error(), path);
  auto mode = TextMember(*body, "mode");
  auto max_chunk = IntMember(*body, "max_chunk");
  auto seed = IntMember(*body, "seed");
  if (!mode || !max_chunk || !seed) return Problem(400, "request.invalid_body", "a member has the wrong type", path);
  // Starting from the current settings lets members that were left out keep their values.
  FramingSettings settings = framing_.Settings();
  if (*mode) {
    auto parsed = ParseFramingMode(**mode);
    if (!parsed) {
      return Problem(400, "request.invalid_body", "mode must be packet, packed, split, random, fragmented or ping",
                     path);
    }
    settings.mode = *parsed;
  }
  if (*max_chunk) {
    // The upper limit is 16 * 1024 * 1024 = 16777216 bytes. The lower limit of 1 rules out a chunk
    // of zero bytes.
    if (**max_chunk < 1 || **max_chunk > 16 * 1024 * 1024) {
      return Problem(400, "request.invalid_body", "max_chunk must be 1..16777216", path);
    }
    settings.max_chunk = static_cast<std::size_t>(**max_chunk);
  }
  if (*seed) settings.seed = static_cast<uint64_t>(**seed);
  std::optional<std::tuple<CutHow, std::string, int>> cut;
  bool clear_cuts = false;
  if (auto it = body->find("cut"); it != body->end()) {
    // Null and absence differ: null disarms the cuts, while a missing member leaves them as they
    // are.
    if (it->is_null()) {
      clear_cuts = true;
    } else {
      if (!it->is_object()) return Problem(400, "request.invalid_body", "cut must be an object or null", path);
      if (auto only = OnlyMembers(*it, {"how", "client_id", "count"}); !only) return BadBody(only.error(), path);
      auto how = TextMember(*it, "how");
      auto client_id = TextMember(*it, "client_id");
      auto count = IntMember(*it, "count");
      if (!how || !client_id || !count || !*how || !ParseCutHow(**how) || count->value_or(1) < 1) {
        return Problem(400, "request.invalid_body", "cut needs how \"reset\" or \"close\" and a positive count", path);
      }
      // The how text is parsed a second time, which is sure to succeed because the test above has
      // refused unknown words.
      cut.emplace(*ParseCutHow(**how), client_id->value_or(""), static_cast<int>(count->value_or(1)));
    }
  }
  // Nothing has been changed up to here, so a request refused for a bad cut does not alter the
  // framing either.
  framing_.SetSettings(settings);
  if (clear_cuts) framing_.ClearCuts();
  if (cut) framing_.ArmCut(std::get<0>(*cut), std::get<1>(*cut), std::get<2>(*cut));
  return JsonResponse(200, framing_.ToJson());
}

// GET /test/broker shows the private broker: {"state": "up"|"down"|
// "starting"|"linking"|"failed", "port", "pid", "restarts"}.
// POST /test/broker/restart {"pause_ms": 2000} (body optional, pause
// 0..600000 ms, default 0) kills it with SIGKILL (the hard case: no
// DISCONNECT, sessions gone) and starts it again on the same port with the
// same accounts after the pause; Central's own link then reconnects. The
// answer (202) comes once the broker is dead, with "since": the sequence
// number of the "down" event of kind "broker". Until the "up" event (or
// "failed", after which the double exits with status 1) every MQTT
// connection is refused with 0x88 "broker unavailable", so a caller waits
// with GET /test/events?kind=broker&since=<since>&wait_ms=30000 and then
// knows that Central listens again. 409 while a restart is under way. A
// broker that dies without being asked still ends the double.
HttpResponse Central::TestBroker(const HttpRequest& request, const std::string& action) {
  std::string path = "/test/broker";
  BrokerControl* control;
  {
    // Just the pointer is read under the lock. Restart answers once the broker is dead, and
    // holding mutex_ until then would stall requests that need it.
    std::lock_guard lock(mutex_);
    control = broker_control_;
  }
  // An unknown action is a 404 whatever the method. The missing control is tested after path and
  // method, so those faults are reported the same way with or without a broker.
  if (!action.empty() && action != "restart") return Problem(404, "request.not_found", "no such resource", path);
  if (action.empty()) {
    if (request.method != "GET") return MethodNotAllowed("GET", path);
  } else {
    path += "/restart";
    if (request.method != "POST") return MethodNotAllowed("POST", path);
  }
  if (control == nullptr) return Problem(503, "broker.unavailable", "this Central has no broker control", path);
  if (action.empty()) return JsonResponse(200, control->State());
  // A restart without a body works on this empty object, so pause_ms is absent and the pause is 0.
  OJson body = OJson::object();
  if (!request.body.empty()) {
    auto parsed = JsonBody(request);
    if (!parsed) return BadBody(parsed.error(), path);
    body = std::move(*parsed);
  }
  if (auto only = OnlyMembers(body, {"pause_ms"}); !only) return BadBody(only.error(), path);
  auto pause = IntMember(body, "pause_ms");
  if (!pause || pause->value_or(0) < 0 || pause->value_or(0) > 600000) {
    return Problem(400, "request.invalid_body", "pause_ms must be a number 0..600000", path);
  }
  auto restarted = control->Restart(std::chrono::milliseconds(pause->value_or(0)));
  if (!restarted) {
    if (restarted.error().Is(ErrorCondition::kConflict)) {
      return Problem(409, "broker.restarting", restarted.error().Text(), path);
    }
    return Problem(500, "broker.restart_failed", restarted.error().Text(), path);
  }
  return JsonResponse(202, *restarted);
}

// Creates a job without the checks of HandleJobs: the type, the language tag and the registration
// of the agent are not looked at, so a test can send an agent what the API would refuse. Just
// "korvel" is required; the other texts have defaults or may be missing.
HttpResponse Central::TestCreateJob(const OJson& body) {
  std::string path = "/test/jobs";
  if (auto only = OnlyMembers(body, {"id", "korvel", "name", "type", "app", "controller", "device", "language_tag",
                                     "status", "payload", "payload_bytes"});
      !only) {
    return BadBody(only.error(), path);
  }
  // payload_bytes: a generated payload of that many bytes, for payloads too
  // large to send through this API.
  auto payload_bytes = IntMember(body, "payload_bytes");
  // 512 shifted left by 20 is 536870912, that is 512 MiB. The shift is done in 64 bits to match
  // the member's type.
  if (!payload_bytes || payload_bytes->value_or(0) < 0 || payload_bytes->value_or(0) > (int64_t{512} << 20)) {
    return Problem(400, "request.invalid_body", "payload_bytes must be 0..536870912", path);
  }
  OJson fields;
  for (const char* key : {"id", "korvel", "name", "type", "app", "controller", "device", "language_tag", "status"}) {
    auto v = TextMember(body, key);
    if (!v) return BadBody(v.error(), path);
    if (*v) fields[key] = **v;
  }
  if (!fields.contains("korvel")) return Problem(400, "request.invalid_body", "korvel is required", path);
  if (!fields.contains("name")) fields["name"] = "test job";
  if (!fields.contains("type")) fields["type"] = "marking-print";
  if (!fields.contains("app")) fields["app"] = "test-app";
  if (!fields.contains("controller")) fields["controller"] = "test-controller";
  auto payload = ReadPayload(body);
  if (!payload) return BadBody(payload.error(), path);
  std::optional<PayloadRecord> record;
  if (*payload) record = PayloadRecord{std::get<0>(**payload), std::get<1>(**payload), std::get<2>(**payload)};
  if (payload_bytes->value_or(0) > 0) {
    // Replaces a payload given in the body when both are present. The bytes repeat the alphabet:
    // index 0 is 'a', 25 is 'z' and 26 is 'a' again, so a receiver can work out what each position
    // must hold.
    std::string content(static_cast<std::size_t>(**payload_bytes), '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    record = PayloadRecord{std::move(content), "application/octet-stream", "generated.bin"};
  }
  OJson job;
  {
    std::lock_guard lock(mutex_);
    auto created = CreateJobLocked(fields, std::move(record));
    // The failure is a job id that is already taken. The caller may have chosen it, hence 409 and
    // not 500.
    if (!created) return Problem(409, "job.conflict", created.error().Text(), path);
    job = std::move(*created);
  }
  if (!PublishJob(job)) return Problem(503, "broker.unavailable", "the job could not be published", path);
  return JsonResponse(201, job);
}

// Makes tokens that the normal endpoints would not issue: already expired, not yet valid, signed
// by an unknown key or with an odd mix of roles. The time members are seconds relative to now, so
// ttl_s = -10 gives a token that expired ten seconds ago.
HttpResponse Central::TestMintToken(const HttpRequest& request, const OJson& body) {
  std::string path = "/test/tokens";
  if (auto only = OnlyMembers(body, {"subject", "roles", "app", "korvels", "email", "ttl_s", "nbf_offset_s",
                                     "iat_offset_s", "omit_iat", "kid", "foreign_key", "register"});
      !only) {
    return BadBody(only.error(), path);
  }
  auto subject = TextMember(body, "subject");
  auto roles = TextListMember(body, "roles");
  auto app = TextMember(body, "app");
  auto korvels = TextListMember(body, "korvels");
  auto email = TextMember(body, "email");
  auto ttl = IntMember(body, "ttl_s");
  auto nbf = IntMember(body, "nbf_offset_s");
  auto iat = IntMember(body, "iat_offset_s");
  auto omit_iat = BoolMember(body, "omit_iat");
  auto kid = TextMember(body, "kid");
  auto foreign = BoolMember(body, "foreign_key");
  auto reg = BoolMember(body, "register");
  if (!subject || !roles || !app || !korvels || !email || !ttl || !nbf || !iat || !omit_iat || !kid || !foreign ||
      !reg) {
    return Problem(400, "request.invalid_body", "a member has the wrong type", path);
  }
  if (!*subject || !*roles) return Problem(400, "request.invalid_body", "subject and roles are required", path);
  int64_t now = Now();
  TokenClaims c;
  c.subject = **subject;
  c.roles = **roles;
  c.app = app->value_or("");
  c.korvels = korvels->value_or(std::vector<std::string>{});
  c.email = email->value_or("");
  c.issuer = Origin(request);
  c.audience = {"korvel"};
  // With omit_iat the time is set to 0, and iat_offset_s then has no effect.
  c.issued_at = omit_iat->value_or(false) ? 0 : now + iat->value_or(0);
  c.not_before = now + nbf->value_or(0);
  c.expires_at = now + ttl->value_or(options_.token_ttl.count());
  c.token_id = NewUuid();
  // The kid given here goes into the header and does not choose the signing key, which below
  // follows the active kid. A test can thus make the header and the signature disagree.
  nlohmann::ordered_json header{
      {"alg", tokens_->Algorithm()}, {"typ", "JWT"}, {"kid", kid->value_or(tokens_->ActiveKid())}};
  Result<std::string> token = Fail("no key");
  // A new RSA key is generated for this one token and is not added to the key set. Unless "kid"
  // says otherwise, the header still names the active key, so it is the signature that does not
  // match.
  if (foreign->value_or(false)) {
    auto key = RsaKey::Generate(2048);
    if (!key) return Problem(500, "central.internal", key.error().Text(), path);
    token = tokens_->SignRaw(header, c.ToJwtPayload(), *key, tokens_->Algorithm());
  } else {
    // The last key is the starting value in case no kid equals the active one; the loop normally
    // replaces it. keys().back() needs at least one key to exist.
    const RsaKey* key = &tokens_->Keys().back().key;
    for (const auto& k : tokens_->Keys()) {
      if (k.kid == tokens_->ActiveKid()) key = &k.key;
    }
    token = tokens_->SignRaw(header, c.ToJwtPayload(), *key, tokens_->Algorithm());
  }
  if (!token) return Problem(500, "central.internal", token.error().Text(), path);
  Issued issued{*token, c};
  std::lock_guard lock(mutex_);
  // Recorded like an issued token, so Authenticate judges it by its signature, claims and identity
  // and does not refuse it as unknown. The record also lets /test/revoke find its id.
  RecordLocked(issued);
  // Tokens with a korvel, admin or app role need a registered identity to pass Authenticate.
  // Leaving "register" out gives a test the case of an identity that is not there; setting it
  // stores the subject as the name too and replaces an entry with the same subject.
  if (reg->value_or(false)) {
    std::string kind = c.HasRole("admin") ? "admin" : c.HasRole("app") ? "app" : c.HasRole("korvel") ? "korvel" : "";
    if (kind.empty()) return Problem(400, "request.invalid_body", "register needs a korvel, admin or app role", path);
    identities_[c.subject] = IdentityRecord{kind, c.subject, c.email, issued.token, c};
  }
  // The same entry that HandleTokenExchange makes, so a controller token minted here is known in
  // controllers_ as well.
  if (c.HasRole("controller")) controllers_[c.subject][c.token_id] = ControllerGrant{c.app, c.korvels, c.expires_at};
  return JsonResponse(201, OJson{{"token", issued.token}, {"identity", IdentityJson(issued)}});
}

}  // namespace korvel::central_sim

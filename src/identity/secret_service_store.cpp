#include "identity/secret_service_store.h"

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
// The collection is addressed by its object path, which libsecret files
// under its "subject to change" API.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include "core/duration.h"
#include "core/shared_library.h"

namespace korvel::identity {
namespace keyring_detail {

constexpr const char* kLibsecretName = "libsecret-1.so.0";

// The libsecret and GLib entry points this backend uses, one line each;
// SecretApi (a pointer per symbol, named like it) and its binding come from
// this list.
#define KORVEL_SECRET_SYMBOLS(X)                  \
  X(secret_service_get_sync)                      \
  X(secret_service_unlock_sync)                   \
  X(secret_collection_new_for_dbus_path_sync)     \
  X(secret_collection_get_locked)                 \
  X(secret_collection_search_sync)                \
  X(secret_item_create_sync)                      \
  X(secret_item_delete_sync)                      \
  X(secret_item_get_secret)                       \
  X(secret_item_load_secret_sync)                 \
  X(secret_collection_search_for_dbus_paths_sync) \
  X(secret_service_get_secret_for_dbus_path_sync) \
  X(secret_service_delete_item_dbus_path_sync)    \
  X(secret_service_disconnect)                    \
  X(secret_service_create_item_dbus_path_sync)    \
  X(g_variant_new_string)                         \
  X(g_variant_new_dict_entry)                     \
  X(g_variant_new_array)                          \
  X(g_variant_ref_sink)                           \
  X(g_variant_unref)                              \
  X(g_free)                                       \
  X(g_dbus_proxy_get_object_path)                 \
  X(g_strfreev)                                   \
  X(secret_value_new)                             \
  X(secret_value_get)                             \
  X(secret_value_unref)                           \
  X(g_object_unref)                               \
  X(g_error_free)                                 \
  X(g_list_append)                                \
  X(g_list_free)                                  \
  X(g_list_free_full)                             \
  X(g_hash_table_new)                             \
  X(g_hash_table_insert)                          \
  X(g_hash_table_unref)                           \
  X(g_str_hash)                                   \
  X(g_str_equal)                                  \
  X(g_cancellable_new)                            \
  X(g_cancellable_cancel)                         \
  X(g_dbus_proxy_get_connection)                  \
  X(g_dbus_connection_set_exit_on_close)          \
  X(g_bus_get_sync)                               \
  X(g_dbus_connection_call_sync)                  \
  X(g_variant_new_tuple)                          \
  X(g_variant_get_child_value)                    \
  X(g_variant_get_boolean)                        \
  X(g_variant_get_type_string)                    \
  X(g_io_error_quark)                             \
  X(g_dbus_error_quark)                           \
  X(secret_error_get_quark)

KORVEL_LIBRARY_API(SecretApi, KORVEL_SECRET_SYMBOLS);

struct LoadedApi {
  SecretApi api;
  std::optional<Error> error;
};

// Loads libsecret once per process. The library stays loaded for the life
// of the process: GLib's type system cannot be unloaded. The bindings are
// never destroyed either: a store that lives in a static releases its
// objects through them during the process's exit.
const LoadedApi& Load() {
  static const LoadedApi* const loaded = [] {
    auto* result_owner = new LoadedApi;
    LoadedApi& result = *result_owner;
    SecretApi& a = result.api;
    SharedLibrary library(kLibsecretName);
    a.BindAll(library);
    result.error = library.Failure();
    return result_owner;
  }();
  return *loaded;
}

const SecretApi& Api() { return Load().api; }

struct ObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) Api().g_object_unref(object);
  }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct HashTableUnref {
  void operator()(GHashTable* table) const {
    if (table != nullptr) Api().g_hash_table_unref(table);
  }
};

struct ValueUnref {
  void operator()(SecretValue* value) const {
    if (value != nullptr) Api().secret_value_unref(value);
  }
};

struct ItemListFree {
  void operator()(GList* items) const {
    if (items != nullptr) Api().g_list_free_full(items, Api().g_object_unref);
  }
};

struct VariantUnref {
  void operator()(GVariant* variant) const {
    if (variant != nullptr) Api().g_variant_unref(variant);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct StrvFree {
  void operator()(gchar** strings) const {
    if (strings != nullptr) Api().g_strfreev(strings);
  }
};

// Cancels the cancellable of the call in progress once its deadline
// passes. One thread serves every call of a store, so a call does not pay
// for starting a thread; it is joined when the store goes.
class Watchdog {
 public:
  Watchdog() = default;
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Watches cancellable until Disarm; returns the arming's number.
  std::uint64_t Arm(std::chrono::steady_clock::time_point deadline, GCancellable* cancellable) {
    std::uint64_t arming = 0;
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
      deadline_ = deadline;
      target_ = cancellable;
      arming = ++arming_;
    }
    cv_.notify_one();
    return arming;
  }

  void Disarm() {
    std::lock_guard lock(mu_);
    target_ = nullptr;
  }

  bool Fired(std::uint64_t arming) const {
    std::lock_guard lock(mu_);
    return fired_ == arming;
  }

 private:
  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (target_ == nullptr) {
        cv_.wait(lock, stop, [this] { return target_ != nullptr; });
        continue;
      }
      const std::uint64_t arming = arming_;
      // The wait reads its deadline with the lock released: wait on a copy,
      // a new arming wakes the wait and is picked up by the next round.
      const auto deadline = deadline_;
      if (cv_.wait_until(lock, stop, deadline, [this, arming] { return target_ == nullptr || arming_ != arming; })) {
        continue;
      }
      if (stop.stop_requested()) break;
      if (std::chrono::steady_clock::now() < deadline_) continue;
      // Cancelling under the lock keeps Disarm from returning while the
      // cancellable is still in use here.
      Api().g_cancellable_cancel(target_);
      fired_ = arming;
      target_ = nullptr;
    }
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::steady_clock::time_point deadline_;
  GCancellable* target_ = nullptr;
  std::uint64_t arming_ = 0;
  std::uint64_t fired_ = 0;
  std::jthread thread_;  // last: stopped and joined before the state it reads goes
};

// What a GError from libsecret or GDBus says about the keyring: silent
// (a D-Bus time-out), refusing us (locked, access denied) or not there.
ErrorCondition ConditionOf(const GError* error) {
  if (error == nullptr) return ErrorCondition::kUnavailable;
  const SecretApi& api = Api();
  if (error->domain == api.g_io_error_quark()) {
    switch (error->code) {
      case G_IO_ERROR_TIMED_OUT: return ErrorCondition::kDeadlineExceeded;
      case G_IO_ERROR_CANCELLED: return ErrorCondition::kCancelled;
      case G_IO_ERROR_PERMISSION_DENIED: return ErrorCondition::kForbidden;
      default: return ErrorCondition::kUnavailable;
    }
  }
  if (error->domain == api.g_dbus_error_quark()) {
    switch (error->code) {
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT: return ErrorCondition::kDeadlineExceeded;
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED: return ErrorCondition::kForbidden;
      default: return ErrorCondition::kUnavailable;
    }
  }
  if (error->domain == api.secret_error_get_quark() && error->code == SECRET_ERROR_IS_LOCKED) {
    return ErrorCondition::kForbidden;
  }
  return ErrorCondition::kUnavailable;
}

// One backend call: the cancellable handed to every libsecret call, watched
// by the store's watchdog until the call ends.
class BoundedCall {
 public:
  BoundedCall(Watchdog& watchdog, std::chrono::milliseconds limit)
      : limit_(limit), cancellable_(Api().g_cancellable_new()), watchdog_(watchdog) {
    arming_ = watchdog_.Arm(std::chrono::steady_clock::now() + limit, cancellable_.get());
  }
  ~BoundedCall() { watchdog_.Disarm(); }

  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  GCancellable* Cancellable() const { return cancellable_.get(); }
  bool Expired() const { return watchdog_.Fired(arming_); }

  // The error of a failed libsecret or GDBus call, with the condition its
  // GError stands for; takes ownership of error.
  Error Failure(std::string_view phrase, GError* error) const {
    std::string reason = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    ErrorCondition condition = ConditionOf(error);
    if (error != nullptr) Api().g_error_free(error);
    if (Expired()) {
      reason = fmt::format("the secret service did not answer within {}", FormatDuration(limit_));
      condition = ErrorCondition::kDeadlineExceeded;
    }
    return Error(fmt::format("{}: {}", phrase, reason), condition);
  }

 private:
  std::chrono::milliseconds limit_;
  ObjectPtr<GCancellable> cancellable_;
  Watchdog& watchdog_;
  std::uint64_t arming_ = 0;
};

std::unique_ptr<GHashTable, HashTableUnref> Attributes(const std::string& service, const std::string& key) {
  const SecretApi& api = Api();
  std::unique_ptr<GHashTable, HashTableUnref> table(api.g_hash_table_new(api.g_str_hash, api.g_str_equal));
  // The table borrows the strings; they outlive it in the caller.
  api.g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  api.g_hash_table_insert(table.get(), const_cast<char*>("username"), const_cast<char*>(key.c_str()));
  return table;
}

// Whether the session bus can be reached and somebody owns the Secret
// Service's name on it. The bus daemon answers this, not the keyring, so a
// keyring that does not answer makes no difference here; and the service is
// never started by D-Bus activation: a keyring started that way without a
// desktop session would sit locked with nobody to answer its prompt.
Result<> CheckServiceOwned(const BoundedCall& call) {
  const SecretApi& api = Api();
  GError* error = nullptr;
  ObjectPtr<GDBusConnection> bus(api.g_bus_get_sync(G_BUS_TYPE_SESSION, call.Cancellable(), &error));
  if (!bus) return Fail(call.Failure("connect to the session bus", error));
  // GLib's shared session bus connection ends the process when the bus
  // goes away; a vanished bus must be an error of one call instead.
  api.g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  GVariant* name = api.g_variant_new_string(std::string(kSecretServiceName).c_str());
  VariantPtr reply(api.g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      api.g_variant_new_tuple(&name, 1), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, call.Cancellable(), &error));
  if (!reply) return Fail(call.Failure("ask the session bus for the secret service", error));
  if (std::string_view(api.g_variant_get_type_string(reply.get())) != "(b)") {
    return Fail(ErrorCondition::kUnavailable, "ask the session bus for the secret service: unexpected answer");
  }
  VariantPtr owned(api.g_variant_get_child_value(reply.get(), 0));
  if (!api.g_variant_get_boolean(owned.get())) {
    return Failf(ErrorCondition::kUnavailable, "no secret service on the session bus: nobody owns the name {}",
                 kSecretServiceName);
  }
  return Ok();
}

Result<ObjectPtr<SecretService>> OpenService(const BoundedCall& call) {
  const SecretApi& api = Api();
  if (auto owned = CheckServiceOwned(call); !owned) return Fail(owned.error());
  GError* error = nullptr;
  ObjectPtr<SecretService> service(
      api.secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, call.Cancellable(), &error));
  if (!service) return Fail(call.Failure("connect to the secret service", error));
  // GLib's shared session bus connection ends the process when the bus
  // goes away; a vanished keyring must be an error of one call instead.
  GDBusConnection* connection = api.g_dbus_proxy_get_connection(reinterpret_cast<GDBusProxy*>(service.get()));
  if (connection != nullptr) api.g_dbus_connection_set_exit_on_close(connection, FALSE);
  return service;
}

// The login collection, or the default alias's when there is no login
// collection; unlocked before it is returned.
Result<ObjectPtr<SecretCollection>> OpenCollection(SecretService* service, const BoundedCall& call) {
  const SecretApi& api = Api();
  GError* error = nullptr;
  ObjectPtr<SecretCollection> collection(api.secret_collection_new_for_dbus_path_sync(
      service, std::string(kLoginCollectionPath).c_str(), SECRET_COLLECTION_NONE, call.Cancellable(), &error));
  if (!collection) {
    if (error != nullptr) api.g_error_free(error);
    error = nullptr;
    collection.reset(api.secret_collection_new_for_dbus_path_sync(service, std::string(kDefaultCollectionPath).c_str(),
                                                                  SECRET_COLLECTION_NONE, call.Cancellable(), &error));
    if (!collection) return Fail(call.Failure("open the keyring collection", error));
  }
  if (api.secret_collection_get_locked(collection.get())) {
    GList* objects = api.g_list_append(nullptr, collection.get());
    GList* unlocked = nullptr;
    const gint count = api.secret_service_unlock_sync(service, objects, call.Cancellable(), &unlocked, &error);
    api.g_list_free(objects);
    ItemListFree{}(unlocked);
    if (error != nullptr) {
      // The service answered but could not get the collection unlocked (its
      // prompt could not be shown, say): a refusal, unless it was the time.
      Error failure = call.Failure("unlock the keyring collection", error);
      if (failure.Is(ErrorCondition::kDeadlineExceeded) || failure.Is(ErrorCondition::kCancelled)) return Fail(failure);
      return Fail(std::move(failure).WithCondition(ErrorCondition::kForbidden));
    }
    if (count == 0 || api.secret_collection_get_locked(collection.get())) {
      return Fail(ErrorCondition::kForbidden, "unlock the keyring collection: the collection stays locked");
    }
  }
  return collection;
}

// The items of the collection with both attributes, the first one at
// their head; SecretNotFoundError when there is none.
Result<std::unique_ptr<GList, ItemListFree>> Search(SecretCollection* collection, std::string_view service,
                                                    std::string_view key, SecretSearchFlags flags,
                                                    const BoundedCall& call) {
  const std::string service_text(service);
  const std::string key_text(key);
  auto attributes = Attributes(service_text, key_text);
  GError* error = nullptr;
  std::unique_ptr<GList, ItemListFree> items(
      Api().secret_collection_search_sync(collection, nullptr, attributes.get(), flags, call.Cancellable(), &error));
  if (error != nullptr) return Fail(call.Failure("search the keyring collection", error));
  if (!items) return Fail(SecretNotFoundError());
  return items;
}

// The paths of the items of the collection with both attributes, without
// a proxy for each; SecretNotFoundError when there is none.
Result<std::unique_ptr<gchar*, StrvFree>> SearchPaths(SecretCollection* collection, std::string_view service,
                                                      std::string_view key, const BoundedCall& call) {
  const std::string service_text(service);
  const std::string key_text(key);
  auto attributes = Attributes(service_text, key_text);
  GError* error = nullptr;
  std::unique_ptr<gchar*, StrvFree> paths(Api().secret_collection_search_for_dbus_paths_sync(
      collection, nullptr, attributes.get(), call.Cancellable(), &error));
  if (error != nullptr) return Fail(call.Failure("search the keyring collection", error));
  if (!paths || paths.get()[0] == nullptr) return Fail(SecretNotFoundError());
  return paths;
}

// Whether a failed call is worth running again on a freshly opened service
// and collection: not when the item is missing, the keyring refuses us or
// is not there, nor when the time is up.
bool WorthRetrying(const Error& error, const BoundedCall& call) {
  return !IsSecretNotFound(error) && !error.Is(ErrorCondition::kForbidden) && !call.Expired();
}

}  // namespace keyring_detail

using namespace keyring_detail;

// The service and collection a store keeps between calls, and the
// watchdog of its calls.
struct SecretServiceStore::Session {
  ObjectPtr<SecretService> service;
  ObjectPtr<SecretCollection> collection;
  Watchdog watchdog;

  Result<> Open(const BoundedCall& call) {
    if (collection) return Ok();
    if (!service) {
      auto opened = OpenService(call);
      if (!opened) return Fail(opened.error());
      service = std::move(*opened);
    }
    auto opened = OpenCollection(service.get(), call);
    if (!opened) return Fail(opened.error());
    collection = std::move(*opened);
    return Ok();
  }

  // Forgets the service and the collection, and libsecret's shared service
  // with its session, which a restarted keyring daemon no longer knows.
  void Drop() {
    collection.reset();
    service.reset();
    Api().secret_service_disconnect();
  }
};

namespace keyring_detail {

// Runs body on the keyring collection within one bounded call; calls are
// serialised by mu. When body fails (not for a missing item, a refusal, nor
// when the time is up), retry runs on a service and collection opened afresh
// and unlocked as a first opening does: the ones kept from an earlier call,
// or libsecret's shared service, may have been locked or removed since, or
// their daemon restarted. A keyring that is merely slow (D-Bus gives up on a
// call after 25 s) is tried again for as long as the call's limit allows.
template <typename Body, typename Retry>
std::invoke_result_t<Body&, SecretServiceStore::Session&, const BoundedCall&> InCollection(
    std::mutex& mu, std::unique_ptr<SecretServiceStore::Session>& session, std::chrono::milliseconds limit, Body body,
    Retry retry) {
  using R = std::invoke_result_t<Body&, SecretServiceStore::Session&, const BoundedCall&>;
  constexpr int kMaxAttempts = 64;  // a time-out that comes at once cannot spin
  std::lock_guard guard(mu);
  if (Load().error) return Fail(Load().error->WithCondition(ErrorCondition::kUnavailable));
  if (!session) session = std::make_unique<SecretServiceStore::Session>();
  BoundedCall call(session->watchdog, limit);
  Result<> opened = session->Open(call);
  R result = opened ? body(*session, call) : R(Fail(opened.error()));
  for (int attempt = 1; !result && attempt < kMaxAttempts && WorthRetrying(result.error(), call); ++attempt) {
    const bool slow = result.error().Is(ErrorCondition::kDeadlineExceeded);
    // An opening that failed is final, a failed body gets one more run;
    // slowness gets as many as the time allows.
    if (!slow && (!opened || attempt > 1)) break;
    session->Drop();
    opened = session->Open(call);
    result = opened ? retry(*session, call) : R(Fail(opened.error()));
  }
  if (!opened || (!result && WorthRetrying(result.error(), call))) session->collection.reset();
  return result;
}

Result<std::string> ValueText(SecretValue* value) {
  gsize length = 0;
  const gchar* data = Api().secret_value_get(value, &length);
  return std::string(data == nullptr ? "" : data, data == nullptr ? 0 : length);
}

// Get on item proxies: unlocks a locked item before reading its secret.
Result<std::string> GetThroughItems(SecretCollection* collection, std::string_view service, std::string_view key,
                                    const BoundedCall& call) {
  const SecretApi& api = Api();
  auto items = Search(collection, service, key,
                      static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), call);
  if (!items) return Fail(items.error());
  auto* item = static_cast<SecretItem*>((*items)->data);
  std::unique_ptr<SecretValue, ValueUnref> value(api.secret_item_get_secret(item));
  if (!value) {
    GError* error = nullptr;
    if (!api.secret_item_load_secret_sync(item, call.Cancellable(), &error)) {
      return Fail(call.Failure("read the secret", error));
    }
    value.reset(api.secret_item_get_secret(item));
    if (!value) return Fail("read the secret: the item holds no secret");
  }
  return ValueText(value.get());
}

// Delete on item proxies: unlocks a locked item before deleting it.
Result<> DeleteThroughItems(SecretCollection* collection, std::string_view service, std::string_view key,
                            const BoundedCall& call) {
  auto items = Search(collection, service, key, SECRET_SEARCH_UNLOCK, call);
  if (!items) return Fail(items.error());
  GError* error = nullptr;
  if (!Api().secret_item_delete_sync(static_cast<SecretItem*>((*items)->data), call.Cancellable(), &error)) {
    return Fail(call.Failure("delete the secret", error));
  }
  return Ok();
}

}  // namespace keyring_detail

std::string SecretItemLabel(std::string_view service, std::string_view key) {
  return fmt::format("Password for '{}' on '{}'", key, service);
}

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds time_limit) : time_limit_ms_(time_limit.count()) {}

SecretServiceStore::~SecretServiceStore() = default;

void SecretServiceStore::SetTimeLimit(std::chrono::milliseconds time_limit) { time_limit_ms_ = time_limit.count(); }

std::chrono::milliseconds SecretServiceStore::TimeLimit() const {
  return std::chrono::milliseconds(time_limit_ms_.load());
}

// An item of an unlocked collection is read by its path, without a proxy
// per item; when that fails (a locked item, say) the item proxies, which
// unlock it, take over.
Result<std::string> SecretServiceStore::Get(std::string_view service, std::string_view key) {
  auto through_items = [&](Session& session, const BoundedCall& call) {
    return GetThroughItems(session.collection.get(), service, key, call);
  };
  return InCollection(
      mu_, session_, TimeLimit(),
      [&](Session& session, const BoundedCall& call) -> Result<std::string> {
        auto paths = SearchPaths(session.collection.get(), service, key, call);
        if (!paths) return Fail(paths.error());
        GError* error = nullptr;
        std::unique_ptr<SecretValue, ValueUnref> value(Api().secret_service_get_secret_for_dbus_path_sync(
            session.service.get(), paths->get()[0], call.Cancellable(), &error));
        if (!value) return Fail(call.Failure("read the secret", error));
        return ValueText(value.get());
      },
      through_items);
}

// Created by the collection's path, without a proxy for the new item; the
// retry on a freshly opened collection goes through libsecret's item.
Result<> SecretServiceStore::Set(std::string_view service, std::string_view key, std::string_view secret) {
  const std::string service_text(service);
  const std::string key_text(key);
  const std::string label = SecretItemLabel(service, key);
  auto new_value = [&] {
    return std::unique_ptr<SecretValue, ValueUnref>(Api().secret_value_new(
        secret.data(), static_cast<gssize>(secret.size()), std::string(kSecretContentType).c_str()));
  };
  auto create_item = [&](Session& session, const BoundedCall& call) -> Result<> {
    const SecretApi& api = Api();
    auto attributes = Attributes(service_text, key_text);
    auto value = new_value();
    GError* error = nullptr;
    ObjectPtr<SecretItem> item(api.secret_item_create_sync(session.collection.get(), nullptr, attributes.get(),
                                                           label.c_str(), value.get(), SECRET_ITEM_CREATE_REPLACE,
                                                           call.Cancellable(), &error));
    if (!item) return Fail(call.Failure("store the secret", error));
    return Ok();
  };
  return InCollection(
      mu_, session_, TimeLimit(),
      [&](Session& session, const BoundedCall& call) -> Result<> {
        const SecretApi& api = Api();
        // The properties libsecret's item creation sends for an item
        // without a schema: the label and the two attributes.
        std::array<GVariant*, 2> entries{api.g_variant_new_dict_entry(api.g_variant_new_string("service"),
                                                                      api.g_variant_new_string(service_text.c_str())),
                                         api.g_variant_new_dict_entry(api.g_variant_new_string("username"),
                                                                      api.g_variant_new_string(key_text.c_str()))};
        VariantPtr attributes(api.g_variant_ref_sink(api.g_variant_new_array(nullptr, entries.data(), entries.size())));
        VariantPtr label_variant(api.g_variant_ref_sink(api.g_variant_new_string(label.c_str())));
        std::unique_ptr<GHashTable, HashTableUnref> properties(api.g_hash_table_new(api.g_str_hash, api.g_str_equal));
        api.g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                                label_variant.get());
        api.g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                                attributes.get());
        auto value = new_value();
        GError* error = nullptr;
        gchar* path = api.secret_service_create_item_dbus_path_sync(
            session.service.get(),
            api.g_dbus_proxy_get_object_path(reinterpret_cast<GDBusProxy*>(session.collection.get())), properties.get(),
            value.get(), SECRET_ITEM_CREATE_REPLACE, call.Cancellable(), &error);
        if (path == nullptr) return Fail(call.Failure("store the secret", error));
        api.g_free(path);
        return Ok();
      },
      create_item);
}

// Deleted by its path when that works; through the item proxies, which
// unlock a locked item, otherwise.
Result<> SecretServiceStore::Delete(std::string_view service, std::string_view key) {
  auto through_items = [&](Session& session, const BoundedCall& call) {
    return DeleteThroughItems(session.collection.get(), service, key, call);
  };
  return InCollection(
      mu_, session_, TimeLimit(),
      [&](Session& session, const BoundedCall& call) -> Result<> {
        auto paths = SearchPaths(session.collection.get(), service, key, call);
        if (!paths) return Fail(paths.error());
        GError* error = nullptr;
        if (Api().secret_service_delete_item_dbus_path_sync(session.service.get(), paths->get()[0], call.Cancellable(),
                                                            &error)) {
          return Ok();
        }
        return Fail(call.Failure("delete the secret", error));
      },
      through_items);
}

}  // namespace korvel::identity

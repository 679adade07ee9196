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

// The libsecret and GLib entry points this backend uses, resolved from the
// library loaded at run time.
struct SecretApi {
  decltype(&secret_service_get_sync) service_get_sync = nullptr;
  decltype(&secret_service_unlock_sync) service_unlock_sync = nullptr;
  decltype(&secret_collection_new_for_dbus_path_sync) collection_new_for_dbus_path_sync = nullptr;
  decltype(&secret_collection_get_locked) collection_get_locked = nullptr;
  decltype(&secret_collection_search_sync) collection_search_sync = nullptr;
  decltype(&secret_item_create_sync) item_create_sync = nullptr;
  decltype(&secret_item_delete_sync) item_delete_sync = nullptr;
  decltype(&secret_item_get_secret) item_get_secret = nullptr;
  decltype(&secret_item_load_secret_sync) item_load_secret_sync = nullptr;
  decltype(&secret_collection_search_for_dbus_paths_sync) collection_search_for_dbus_paths_sync = nullptr;
  decltype(&secret_service_get_secret_for_dbus_path_sync) service_get_secret_for_dbus_path_sync = nullptr;
  decltype(&secret_service_delete_item_dbus_path_sync) service_delete_item_dbus_path_sync = nullptr;
  decltype(&secret_service_disconnect) service_disconnect = nullptr;
  decltype(&secret_service_create_item_dbus_path_sync) service_create_item_dbus_path_sync = nullptr;
  decltype(&g_variant_new_string) variant_new_string = nullptr;
  decltype(&g_variant_new_dict_entry) variant_new_dict_entry = nullptr;
  decltype(&g_variant_new_array) variant_new_array = nullptr;
  decltype(&g_variant_ref_sink) variant_ref_sink = nullptr;
  decltype(&g_variant_unref) variant_unref = nullptr;
  decltype(&g_free) free = nullptr;
  decltype(&g_dbus_proxy_get_object_path) proxy_get_object_path = nullptr;
  decltype(&g_strfreev) strfreev = nullptr;
  decltype(&secret_value_new) value_new = nullptr;
  decltype(&secret_value_get) value_get = nullptr;
  decltype(&secret_value_unref) value_unref = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
  decltype(&g_error_free) error_free = nullptr;
  decltype(&g_list_append) list_append = nullptr;
  decltype(&g_list_free) list_free = nullptr;
  decltype(&g_list_free_full) list_free_full = nullptr;
  decltype(&g_hash_table_new) hash_table_new = nullptr;
  decltype(&g_hash_table_insert) hash_table_insert = nullptr;
  decltype(&g_hash_table_unref) hash_table_unref = nullptr;
  decltype(&g_str_hash) str_hash = nullptr;
  decltype(&g_str_equal) str_equal = nullptr;
  decltype(&g_cancellable_new) cancellable_new = nullptr;
  decltype(&g_cancellable_cancel) cancellable_cancel = nullptr;
  decltype(&g_dbus_proxy_get_connection) dbus_proxy_get_connection = nullptr;
  decltype(&g_dbus_connection_set_exit_on_close) dbus_connection_set_exit_on_close = nullptr;
};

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
    library.Bind("secret_service_get_sync", a.service_get_sync);
    library.Bind("secret_service_unlock_sync", a.service_unlock_sync);
    library.Bind("secret_collection_new_for_dbus_path_sync", a.collection_new_for_dbus_path_sync);
    library.Bind("secret_collection_get_locked", a.collection_get_locked);
    library.Bind("secret_collection_search_sync", a.collection_search_sync);
    library.Bind("secret_item_create_sync", a.item_create_sync);
    library.Bind("secret_item_delete_sync", a.item_delete_sync);
    library.Bind("secret_item_get_secret", a.item_get_secret);
    library.Bind("secret_item_load_secret_sync", a.item_load_secret_sync);
    library.Bind("secret_collection_search_for_dbus_paths_sync", a.collection_search_for_dbus_paths_sync);
    library.Bind("secret_service_get_secret_for_dbus_path_sync", a.service_get_secret_for_dbus_path_sync);
    library.Bind("secret_service_delete_item_dbus_path_sync", a.service_delete_item_dbus_path_sync);
    library.Bind("secret_service_disconnect", a.service_disconnect);
    library.Bind("secret_service_create_item_dbus_path_sync", a.service_create_item_dbus_path_sync);
    library.Bind("g_variant_new_string", a.variant_new_string);
    library.Bind("g_variant_new_dict_entry", a.variant_new_dict_entry);
    library.Bind("g_variant_new_array", a.variant_new_array);
    library.Bind("g_variant_ref_sink", a.variant_ref_sink);
    library.Bind("g_variant_unref", a.variant_unref);
    library.Bind("g_free", a.free);
    library.Bind("g_dbus_proxy_get_object_path", a.proxy_get_object_path);
    library.Bind("g_strfreev", a.strfreev);
    library.Bind("secret_value_new", a.value_new);
    library.Bind("secret_value_get", a.value_get);
    library.Bind("secret_value_unref", a.value_unref);
    library.Bind("g_object_unref", a.object_unref);
    library.Bind("g_error_free", a.error_free);
    library.Bind("g_list_append", a.list_append);
    library.Bind("g_list_free", a.list_free);
    library.Bind("g_list_free_full", a.list_free_full);
    library.Bind("g_hash_table_new", a.hash_table_new);
    library.Bind("g_hash_table_insert", a.hash_table_insert);
    library.Bind("g_hash_table_unref", a.hash_table_unref);
    library.Bind("g_str_hash", a.str_hash);
    library.Bind("g_str_equal", a.str_equal);
    library.Bind("g_cancellable_new", a.cancellable_new);
    library.Bind("g_cancellable_cancel", a.cancellable_cancel);
    library.Bind("g_dbus_proxy_get_connection", a.dbus_proxy_get_connection);
    library.Bind("g_dbus_connection_set_exit_on_close", a.dbus_connection_set_exit_on_close);
    result.error = library.Failure();
    return result_owner;
  }();
  return *loaded;
}

const SecretApi& Api() { return Load().api; }

struct ObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) Api().object_unref(object);
  }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct HashTableUnref {
  void operator()(GHashTable* table) const {
    if (table != nullptr) Api().hash_table_unref(table);
  }
};

struct ValueUnref {
  void operator()(SecretValue* value) const {
    if (value != nullptr) Api().value_unref(value);
  }
};

struct ItemListFree {
  void operator()(GList* items) const {
    if (items != nullptr) Api().list_free_full(items, Api().object_unref);
  }
};

struct VariantUnref {
  void operator()(GVariant* variant) const {
    if (variant != nullptr) Api().variant_unref(variant);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct StrvFree {
  void operator()(gchar** strings) const {
    if (strings != nullptr) Api().strfreev(strings);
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
      Api().cancellable_cancel(target_);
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

// One backend call: the cancellable handed to every libsecret call, watched
// by the store's watchdog until the call ends.
class BoundedCall {
 public:
  BoundedCall(Watchdog& watchdog, std::chrono::milliseconds limit)
      : limit_(limit), cancellable_(Api().cancellable_new()), watchdog_(watchdog) {
    arming_ = watchdog_.Arm(std::chrono::steady_clock::now() + limit, cancellable_.get());
  }
  ~BoundedCall() { watchdog_.Disarm(); }

  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  GCancellable* Cancellable() const { return cancellable_.get(); }
  bool Expired() const { return watchdog_.Fired(arming_); }

  // The error of a failed libsecret call; takes ownership of error.
  Error Failure(std::string_view phrase, GError* error) const {
    std::string reason = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) Api().error_free(error);
    if (Expired()) {
      reason = fmt::format("the secret service did not answer within {}", FormatDuration(limit_));
    }
    return Error(fmt::format("{}: {}", phrase, reason));
  }

 private:
  std::chrono::milliseconds limit_;
  ObjectPtr<GCancellable> cancellable_;
  Watchdog& watchdog_;
  std::uint64_t arming_ = 0;
};

std::unique_ptr<GHashTable, HashTableUnref> Attributes(const std::string& service, const std::string& key) {
  const SecretApi& api = Api();
  std::unique_ptr<GHashTable, HashTableUnref> table(api.hash_table_new(api.str_hash, api.str_equal));
  // The table borrows the strings; they outlive it in the caller.
  api.hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  api.hash_table_insert(table.get(), const_cast<char*>("username"), const_cast<char*>(key.c_str()));
  return table;
}

Result<ObjectPtr<SecretService>> OpenService(const BoundedCall& call) {
  const SecretApi& api = Api();
  GError* error = nullptr;
  ObjectPtr<SecretService> service(api.service_get_sync(SECRET_SERVICE_OPEN_SESSION, call.Cancellable(), &error));
  if (!service) return Fail(call.Failure("connect to the secret service", error));
  // GLib's shared session bus connection ends the process when the bus
  // goes away; a vanished keyring must be an error of one call instead.
  GDBusConnection* connection = api.dbus_proxy_get_connection(reinterpret_cast<GDBusProxy*>(service.get()));
  if (connection != nullptr) api.dbus_connection_set_exit_on_close(connection, FALSE);
  return service;
}

// The login collection, or the default alias's when there is no login
// collection; unlocked before it is returned.
Result<ObjectPtr<SecretCollection>> OpenCollection(SecretService* service, const BoundedCall& call) {
  const SecretApi& api = Api();
  GError* error = nullptr;
  ObjectPtr<SecretCollection> collection(api.collection_new_for_dbus_path_sync(
      service, std::string(kLoginCollectionPath).c_str(), SECRET_COLLECTION_NONE, call.Cancellable(), &error));
  if (!collection) {
    if (error != nullptr) api.error_free(error);
    error = nullptr;
    collection.reset(api.collection_new_for_dbus_path_sync(service, std::string(kDefaultCollectionPath).c_str(),
                                                           SECRET_COLLECTION_NONE, call.Cancellable(), &error));
    if (!collection) return Fail(call.Failure("open the keyring collection", error));
  }
  if (api.collection_get_locked(collection.get())) {
    GList* objects = api.list_append(nullptr, collection.get());
    GList* unlocked = nullptr;
    const gint count = api.service_unlock_sync(service, objects, call.Cancellable(), &unlocked, &error);
    api.list_free(objects);
    ItemListFree{}(unlocked);
    if (error != nullptr) return Fail(call.Failure("unlock the keyring collection", error));
    if (count == 0 || api.collection_get_locked(collection.get())) {
      return Fail("unlock the keyring collection: the collection stays locked");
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
      Api().collection_search_sync(collection, nullptr, attributes.get(), flags, call.Cancellable(), &error));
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
  std::unique_ptr<gchar*, StrvFree> paths(
      Api().collection_search_for_dbus_paths_sync(collection, nullptr, attributes.get(), call.Cancellable(), &error));
  if (error != nullptr) return Fail(call.Failure("search the keyring collection", error));
  if (!paths || paths.get()[0] == nullptr) return Fail(SecretNotFoundError());
  return paths;
}

// Whether a failed call is worth running once more on a freshly opened
// service and collection: not when the item is missing or the time is up.
bool WorthRetrying(const Error& error, const BoundedCall& call) { return !IsSecretNotFound(error) && !call.Expired(); }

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
    Api().service_disconnect();
  }
};

namespace keyring_detail {

// Runs body on the keyring collection within one bounded call; calls are
// serialised by mu. When body fails (not for a missing item, nor when the
// time is up), retry runs on a service and collection opened afresh and
// unlocked as a first opening does: the ones kept from an earlier call, or
// libsecret's shared service, may have been locked or removed since, or
// their daemon restarted.
template <typename Body, typename Retry>
std::invoke_result_t<Body&, SecretServiceStore::Session&, const BoundedCall&> InCollection(
    std::mutex& mu, std::unique_ptr<SecretServiceStore::Session>& session, std::chrono::milliseconds limit, Body body,
    Retry retry) {
  std::lock_guard guard(mu);
  if (Load().error) return Fail(*Load().error);
  if (!session) session = std::make_unique<SecretServiceStore::Session>();
  BoundedCall call(session->watchdog, limit);
  if (auto opened = session->Open(call); !opened) {
    session->collection.reset();
    return Fail(opened.error());
  }
  auto result = body(*session, call);
  if (result || !WorthRetrying(result.error(), call)) return result;
  session->Drop();
  if (auto opened = session->Open(call); !opened) {
    session->collection.reset();
    return Fail(opened.error());
  }
  result = retry(*session, call);
  if (!result && WorthRetrying(result.error(), call)) session->collection.reset();
  return result;
}

Result<std::string> ValueText(SecretValue* value) {
  gsize length = 0;
  const gchar* data = Api().value_get(value, &length);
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
  std::unique_ptr<SecretValue, ValueUnref> value(api.item_get_secret(item));
  if (!value) {
    GError* error = nullptr;
    if (!api.item_load_secret_sync(item, call.Cancellable(), &error)) {
      return Fail(call.Failure("read the secret", error));
    }
    value.reset(api.item_get_secret(item));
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
  if (!Api().item_delete_sync(static_cast<SecretItem*>((*items)->data), call.Cancellable(), &error)) {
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
        std::unique_ptr<SecretValue, ValueUnref> value(Api().service_get_secret_for_dbus_path_sync(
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
    return std::unique_ptr<SecretValue, ValueUnref>(
        Api().value_new(secret.data(), static_cast<gssize>(secret.size()), std::string(kSecretContentType).c_str()));
  };
  auto create_item = [&](Session& session, const BoundedCall& call) -> Result<> {
    const SecretApi& api = Api();
    auto attributes = Attributes(service_text, key_text);
    auto value = new_value();
    GError* error = nullptr;
    ObjectPtr<SecretItem> item(api.item_create_sync(session.collection.get(), nullptr, attributes.get(), label.c_str(),
                                                    value.get(), SECRET_ITEM_CREATE_REPLACE, call.Cancellable(),
                                                    &error));
    if (!item) return Fail(call.Failure("store the secret", error));
    return Ok();
  };
  return InCollection(
      mu_, session_, TimeLimit(),
      [&](Session& session, const BoundedCall& call) -> Result<> {
        const SecretApi& api = Api();
        // The properties libsecret's item creation sends for an item
        // without a schema: the label and the two attributes.
        std::array<GVariant*, 2> entries{
            api.variant_new_dict_entry(api.variant_new_string("service"), api.variant_new_string(service_text.c_str())),
            api.variant_new_dict_entry(api.variant_new_string("username"), api.variant_new_string(key_text.c_str()))};
        VariantPtr attributes(api.variant_ref_sink(api.variant_new_array(nullptr, entries.data(), entries.size())));
        VariantPtr label_variant(api.variant_ref_sink(api.variant_new_string(label.c_str())));
        std::unique_ptr<GHashTable, HashTableUnref> properties(api.hash_table_new(api.str_hash, api.str_equal));
        api.hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                              label_variant.get());
        api.hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                              attributes.get());
        auto value = new_value();
        GError* error = nullptr;
        gchar* path = api.service_create_item_dbus_path_sync(
            session.service.get(), api.proxy_get_object_path(reinterpret_cast<GDBusProxy*>(session.collection.get())),
            properties.get(), value.get(), SECRET_ITEM_CREATE_REPLACE, call.Cancellable(), &error);
        if (path == nullptr) return Fail(call.Failure("store the secret", error));
        api.free(path);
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
        if (Api().service_delete_item_dbus_path_sync(session.service.get(), paths->get()[0], call.Cancellable(),
                                                     &error)) {
          return Ok();
        }
        return Fail(call.Failure("delete the secret", error));
      },
      through_items);
}

}  // namespace korvel::identity

#include "identity/secret_service_store.h"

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
#include "identity/shared_library.h"

namespace korvel::identity {
namespace {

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
// of the process: GLib's type system cannot be unloaded.
const LoadedApi& Load() {
  static const LoadedApi loaded = [] {
    LoadedApi result;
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
    return result;
  }();
  return loaded;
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

// Runs on_expiry once the limit passes, unless it is destroyed first.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds limit, std::function<void()> on_expiry)
      : thread_([this, limit, on_expiry = std::move(on_expiry)](std::stop_token stop) {
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, stop, limit, [] { return false; });
          if (stop.stop_requested()) return;
          fired_ = true;
          on_expiry();
        }) {}

  ~Watchdog() {
    thread_.request_stop();
    thread_.join();
  }

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  bool Fired() const { return fired_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::atomic<bool> fired_{false};
  std::jthread thread_;
};

// One backend call: the cancellable handed to every libsecret call, and the
// watchdog that cancels it when the time limit passes.
class BoundedCall {
 public:
  explicit BoundedCall(std::chrono::milliseconds limit)
      : limit_(limit),
        cancellable_(Api().cancellable_new()),
        watchdog_(limit, [cancellable = cancellable_.get()] { Api().cancellable_cancel(cancellable); }) {}

  GCancellable* Cancellable() const { return cancellable_.get(); }

  // The error of a failed libsecret call; takes ownership of error.
  Error Failure(std::string_view phrase, GError* error) const {
    std::string reason = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) Api().error_free(error);
    if (watchdog_.Fired()) {
      reason = fmt::format("the secret service did not answer within {}", FormatDuration(limit_));
    }
    return Error(fmt::format("{}: {}", phrase, reason));
  }

 private:
  std::chrono::milliseconds limit_;
  ObjectPtr<GCancellable> cancellable_;
  Watchdog watchdog_;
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
    collection.reset(api.collection_new_for_dbus_path_sync(
        service, std::string(kDefaultCollectionPath).c_str(), SECRET_COLLECTION_NONE, call.Cancellable(), &error));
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

// Runs body on the keyring collection within one bounded call; calls are
// serialised by mu.
template <typename Body>
std::invoke_result_t<Body&, SecretCollection*, const BoundedCall&> InCollection(std::mutex& mu,
                                                                                 const SecretServiceStore& store,
                                                                                 Body body) {
  std::lock_guard guard(mu);
  if (Load().error) return Fail(*Load().error);
  BoundedCall call(store.TimeLimit());
  auto service = OpenService(call);
  if (!service) return Fail(service.error());
  auto collection = OpenCollection(service->get(), call);
  if (!collection) return Fail(collection.error());
  return body(collection->get(), call);
}

}  // namespace

std::string SecretItemLabel(std::string_view service, std::string_view key) {
  return fmt::format("Password for '{}' on '{}'", key, service);
}

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds time_limit) : time_limit_ms_(time_limit.count()) {}

void SecretServiceStore::SetTimeLimit(std::chrono::milliseconds time_limit) { time_limit_ms_ = time_limit.count(); }

std::chrono::milliseconds SecretServiceStore::TimeLimit() const {
  return std::chrono::milliseconds(time_limit_ms_.load());
}

Result<std::string> SecretServiceStore::Get(std::string_view service, std::string_view key) {
  return InCollection(mu_, *this, [&](SecretCollection* collection, const BoundedCall& call) -> Result<std::string> {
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
    gsize length = 0;
    const gchar* data = api.value_get(value.get(), &length);
    return std::string(data == nullptr ? "" : data, data == nullptr ? 0 : length);
  });
}

Result<> SecretServiceStore::Set(std::string_view service, std::string_view key, std::string_view secret) {
  return InCollection(mu_, *this, [&](SecretCollection* collection, const BoundedCall& call) -> Result<> {
    const SecretApi& api = Api();
    const std::string service_text(service);
    const std::string key_text(key);
    auto attributes = Attributes(service_text, key_text);
    const std::string label = SecretItemLabel(service, key);
    std::unique_ptr<SecretValue, ValueUnref> value(
        api.value_new(secret.data(), static_cast<gssize>(secret.size()), std::string(kSecretContentType).c_str()));
    GError* error = nullptr;
    ObjectPtr<SecretItem> item(api.item_create_sync(collection, nullptr, attributes.get(), label.c_str(), value.get(),
                                                    SECRET_ITEM_CREATE_REPLACE, call.Cancellable(), &error));
    if (!item) return Fail(call.Failure("store the secret", error));
    return Ok();
  });
}

Result<> SecretServiceStore::Delete(std::string_view service, std::string_view key) {
  return InCollection(mu_, *this, [&](SecretCollection* collection, const BoundedCall& call) -> Result<> {
    auto items = Search(collection, service, key, SECRET_SEARCH_UNLOCK, call);
    if (!items) return Fail(items.error());
    GError* error = nullptr;
    if (!Api().item_delete_sync(static_cast<SecretItem*>((*items)->data), call.Cancellable(), &error)) {
      return Fail(call.Failure("delete the secret", error));
    }
    return Ok();
  });
}

}  // namespace korvel::identity

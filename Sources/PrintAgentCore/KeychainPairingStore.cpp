#include "PrintAgentCore/KeychainPairingStore.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

// Matches on service and account alone, so that the item is found whoever wrote it.
const SecretSchema& pairingSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.orvane.printagent.Pairing";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

// Cancels the operation's calls when they have not finished within the limit: a hung provider
// would otherwise hold a synchronous call for the bus's own time-out (tens of seconds).
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!wake_.wait_for(lock, limit, [this] { return done_; })) {
        fired_ = true;
        g_cancellable_cancel(cancellable_.get());
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  bool fired() const { return fired_; }

 private:
  GRef<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

bool isRemoteError(const GError* error, const char* name) {
  if (!g_dbus_error_is_remote_error(error)) return false;
  gchar* remote = g_dbus_error_get_remote_error(error);
  bool same = remote && g_strcmp0(remote, name) == 0;
  g_free(remote);
  return same;
}

std::int32_t statusFor(const GError* error, const Watchdog& watchdog, std::int32_t otherwise) {
  if (watchdog.fired() || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
    return KeychainError::timedOut;
  }
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
      isRemoteError(error, "org.freedesktop.Secret.Error.IsLocked")) {
    return KeychainError::locked;
  }
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED)) {
    return KeychainError::noProvider;
  }
  return otherwise;
}

[[noreturn]] void fail(GError* raw, const Watchdog& watchdog, std::int32_t otherwise) {
  ErrorPtr error(raw);
  const std::int32_t status = statusFor(error.get(), watchdog, otherwise);
  std::string detail = error ? error->message : "";
  throw KeychainError(status, std::move(detail));
}

// A Secret Service proxy and session of its own for each operation, so that nothing outlives
// the call: a provider that restarted in between is simply found again.
// Throws KeychainError: noProvider when the bus or the provider cannot be reached.
GRef<SecretService> openService(const Watchdog& watchdog) {
  GError* error = nullptr;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                    watchdog.cancellable(), &error);
  if (!service) fail(error, watchdog, KeychainError::noProvider);
  return GRef<SecretService>(service);
}

std::unique_ptr<GHashTable, HashTableUnref> query(const std::string& service, const std::string& account) {
  return std::unique_ptr<GHashTable, HashTableUnref>(secret_attributes_build(
      &pairingSchema(), "service", service.c_str(), "account", account.c_str(), nullptr));
}

// Every item that matches service + account, locked ones included.
ItemList search(SecretService* service, GHashTable* attributes, SecretSearchFlags flags, const Watchdog& watchdog) {
  GError* error = nullptr;
  GList* items = secret_service_search_sync(service, &pairingSchema(), attributes,
                                            SecretSearchFlags(SECRET_SEARCH_ALL | flags), watchdog.cancellable(),
                                            &error);
  if (error) fail(error, watchdog, KeychainError::failed);
  return ItemList(items);
}

}  // namespace

KeychainPairingStore::KeychainPairingStore(std::string service, std::chrono::milliseconds timeout)
    : service(std::move(service)), timeout_(timeout) {}

std::optional<PairingRecord> KeychainPairingStore::load() {
  std::string bytes;
  {
    Watchdog watchdog(timeout_);
    auto secrets = openService(watchdog);
    auto attributes = query(service, account);
    auto items = search(secrets.get(), attributes.get(), SECRET_SEARCH_LOAD_SECRETS, watchdog);
    if (!items) return std::nullopt;
    // The first readable item wins. A locked one holds a pairing that cannot be read yet: that is
    // "not now", never "not paired".
    std::optional<std::int32_t> unreadable;
    bool found = false;
    for (GList* node = items.get(); node && !found; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (secret_item_get_locked(item)) {
        unreadable = KeychainError::locked;
        continue;
      }
      std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
      if (!value) {
        if (!unreadable) unreadable = KeychainError::failed;
        continue;
      }
      gsize length = 0;
      const gchar* data = secret_value_get(value.get(), &length);
      bytes.assign(data, length);
      found = true;
    }
    if (!found) throw KeychainError(*unreadable);
  }
  try {
    return PairingRecord::fromJSON(json::parse(bytes));
  } catch (const DecodingError&) {
    return std::nullopt;  // not a record this version can read: as good as none
  } catch (const JSON::exception&) {
    return std::nullopt;
  }
}

void KeychainPairingStore::save(const PairingRecord& record) {
  const std::string bytes = record.toJSON().dump();  // the encoder's error goes out unchanged

  Watchdog watchdog(timeout_);
  auto secrets = openService(watchdog);
  auto attributes = query(service, account);
  std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(bytes.data(), gssize(bytes.size()), "text/plain"));

  // The update: every matching item gets the new data in place. A locked one refuses it before
  // anything is written, so that a locked keyring never ends with a second item.
  auto items = search(secrets.get(), attributes.get(), SECRET_SEARCH_NONE, watchdog);
  if (items) {
    for (GList* node = items.get(); node; node = node->next) {
      if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) throw KeychainError(KeychainError::locked);
    }
    for (GList* node = items.get(); node; node = node->next) {
      GError* error = nullptr;
      if (!secret_item_set_secret_sync(static_cast<SecretItem*>(node->data), value.get(), watchdog.cancellable(),
                                       &error)) {
        fail(error, watchdog, KeychainError::failed);
      }
    }
    return;
  }

  // The update found no item (itemNotFound): the add, into the default collection.
  GError* error = nullptr;
  if (!secret_service_store_sync(secrets.get(), &pairingSchema(), attributes.get(),
                                 SECRET_COLLECTION_DEFAULT, service.c_str(), value.get(), watchdog.cancellable(),
                                 &error)) {
    fail(error, watchdog, KeychainError::failed);
  }
}

}  // namespace orvane

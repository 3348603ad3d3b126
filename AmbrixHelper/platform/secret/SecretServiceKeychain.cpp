/*
 * Stores secrets in the desktop's Secret Service and falls back on a second keychain when the
 * service fails or does not answer in time. Each public method takes the keychain's mutex and
 * calls ask(), which posts a Call to a GLib worker thread and waits for its answer. On the worker
 * the request goes through onService(), onCollection() and runOperation() to the callback of its
 * operation, and a failure at any step finishes the Call early. One Box passes along this chain
 * and keeps the Call alive even after the caller gave up. Items found in the fallback are moved
 * into the service once it works again.
 */
#include "AmbrixHelper/platform/secret/SecretServiceKeychain.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <variant>
#include <vector>

namespace ambrix {
namespace {

using Clock = std::chrono::steady_clock;

const SecretSchema* keychainSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "app.ambrix.helper.Keychain";
    // With no flags the schema's name takes part in matching, so changing it or an attribute name
    // would leave items already stored unfindable.
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// What the service answered to one call.
struct Answer {
  enum class Kind { ok, unavailable, timedOut } kind = Kind::unavailable;
  std::string reason;                             // unavailable: why
  // An ok answer without data means the service was reached and holds no such item.
  std::optional<std::vector<std::uint8_t>> data;  // a lookup's item
  bool removed = false;                           // a clear removed something
};

// One call in flight: the caller waits for `answer` until the time limit; the library's
// callbacks fill it in on the worker thread, possibly after the caller gave up.
struct Call {
  enum class Operation { lookup, store, clear };
  Operation operation = Operation::lookup;
  std::string service, account, label;
  std::vector<std::uint8_t> data;

  // Lives as long as the Call, which the caller and the Box share, so either side may let go
  // first.
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  Answer answer;

  ~Call() { g_object_unref(cancellable); }

  // The first result wins. A callback that comes after the caller's time ran out finds done set,
  // and its result is dropped.
  void finish(Answer result) {
    std::lock_guard lock(mutex);
    if (done) return;
    done = true;
    answer = std::move(result);
    changed.notify_all();
  }
  // Takes over the error: its message is copied into the answer before it is freed. The second
  // argument is the reason used when there is no error object.
  void fail(GError* error, const char* otherwise) {
    finish({Answer::Kind::unavailable, error ? error->message : otherwise, std::nullopt, false});
    if (error) g_error_free(error);
  }
  GHashTable* attributes() const {
    // The keys are string literals and get no free function; the values are copies freed with the
    // table, which the caller must unref.
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
    g_hash_table_insert(table, const_cast<char*>("service"), g_strdup(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), g_strdup(account.c_str()));
    return table;
  }
};

// A call's reference for the library's C callbacks.
struct Box {
  std::shared_ptr<Call> call;
  std::atomic<int>* outstanding;
  // Lowers the count that ask() raised, whichever step of the chain drops the Box.
  ~Box() { outstanding->fetch_sub(1); }
};

// A thread that runs a GLib main context of its own, so the library's asynchronous calls
// complete there whatever the callers' threads do.
class GLibThread {
 public:
  GLibThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      // GLib delivers an asynchronous call's completion to the context that was the thread's
      // default when it started, so this must come before any task runs.
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      // Calls cancelled at the end still complete; let them, so that nothing is left behind.
      const auto until = Clock::now() + std::chrono::milliseconds(500);
      while (outstanding.load() > 0 && Clock::now() < until) g_main_context_iteration(context_, FALSE);
      secret_service_disconnect();
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_main_context_pop_thread_default(context_);
    });
  }
  ~GLibThread() {
    // Posted rather than called directly: a quit that came before g_main_loop_run() would be lost
    // and join() would wait forever. As a source it stays queued until the loop runs.
    post([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  GLibThread(const GLibThread&) = delete;
  GLibThread& operator=(const GLibThread&) = delete;

  void post(std::function<void()> task) {
    // An attached idle source, never g_main_context_invoke: that runs the task on the calling
    // thread when the worker has not taken its context yet.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context_);
    // The context holds its own reference once the source is attached.
    g_source_unref(source);
  }

  std::atomic<int> outstanding{0};

 private:
  // Declared before loop_, which is built from it; members are initialized in this order.
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

void onLookup(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Box> box(static_cast<Box*>(data));
  GError* error = nullptr;
  // Null without an error means no item matched, which is still an ok answer.
  SecretValue* value = secret_password_lookup_binary_finish(result, &error);
  if (error) return box->call->fail(error, "");
  Answer answer{Answer::Kind::ok, "", std::nullopt, false};
  if (value) {
    gsize length = 0;
    // The bytes belong to the value, so they are copied before it is unreferenced.
    const gchar* bytes = secret_value_get(value, &length);
    answer.data.emplace(reinterpret_cast<const std::uint8_t*>(bytes),
                        reinterpret_cast<const std::uint8_t*>(bytes) + length);
    secret_value_unref(value);
  }
  box->call->finish(std::move(answer));
}

void onStore(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Box> box(static_cast<Box*>(data));
  GError* error = nullptr;
  if (!secret_password_store_finish(result, &error)) return box->call->fail(error, "the service refused the item");
  box->call->finish({Answer::Kind::ok, "", std::nullopt, false});
}

void onClear(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Box> box(static_cast<Box*>(data));
  GError* error = nullptr;
  // False without an error means nothing matched. The answer is then ok with removed false, and
  // deleteItems() falls back on the file's result.
  const bool removed = secret_password_clear_finish(result, &error);
  if (error) return box->call->fail(error, "");
  box->call->finish({Answer::Kind::ok, "", std::nullopt, removed});
}

void runOperation(std::unique_ptr<Box> box) {
  // Bound before box.release() below: function arguments may be evaluated in any order, so reading
  // box->call beside the release could meet a null pointer.
  Call& call = *box->call;
  GHashTable* attributes = call.attributes();
  switch (call.operation) {
    case Call::Operation::lookup:
      secret_password_lookupv(keychainSchema(), attributes, call.cancellable, onLookup, box.release());
      break;
    case Call::Operation::store: {
      // The length is given explicitly, so zero bytes inside the data do not cut it short.
      SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(call.data.data()),
                                            static_cast<gssize>(call.data.size()), "application/octet-stream");
      secret_password_storev_binary(keychainSchema(), attributes, SECRET_COLLECTION_DEFAULT, call.label.c_str(),
                                    value, call.cancellable, onStore, box.release());
      secret_value_unref(value);
      break;
    }
    case Call::Operation::clear:
      secret_password_clearv(keychainSchema(), attributes, call.cancellable, onClear, box.release());
      break;
  }
  g_hash_table_unref(attributes);
}

void onCollection(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Box> box(static_cast<Box*>(data));
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_finish(result, &error);
  if (error) return box->call->fail(error, "");
  // No error and no collection means that the default alias points at nothing.
  if (!collection) return box->call->fail(nullptr, "there is no default keyring");
  const bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  if (locked) return box->call->fail(nullptr, "the keyring is locked");
  runOperation(std::move(box));
}

void onService(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Box> box(static_cast<Box*>(data));
  GError* error = nullptr;
  SecretService* service = secret_service_get_finish(result, &error);
  if (!service) return box->call->fail(error, "the Secret Service could not be reached");
  // The library shares the session bus connection, which by default ends the process when
  // the bus goes away; the helper keeps running on its key file instead.
  g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), FALSE);
  // Checked first: an operation on a locked keyring would ask the user to unlock it.
  secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, box->call->cancellable,
                              onCollection, box.get());
  // Given up only after the call has started, since its arguments still read box->call. The
  // callback cannot run in between, because it needs this same thread to return to its loop.
  box.release();
  g_object_unref(service);
}

class SecretServiceKeychain final : public Keychain {
 public:
  SecretServiceKeychain(std::shared_ptr<Keychain> fallback, std::shared_ptr<SystemLog> log,
                        SecretServiceOptions options)
      : fallback_(std::move(fallback)), log_(std::move(log)), options_(std::move(options)) {}

  KeychainLookup copyData(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    KeychainLookup inFile = fallback_->copyData(service, account);
    // A fallback item is returned whether or not the move succeeds, so a failing service does not
    // hide it.
    if (inFile.status == KeychainStatus::success && inFile.data) {
      moveIntoService(service, account, *inFile.data);
      return inFile;
    }
    Answer answer = ask(Call::Operation::lookup, service, account);
    // Without an answer from the service, the fallback's own status is the result.
    if (answer.kind != Answer::Kind::ok) return inFile;
    if (!answer.data) return {KeychainStatus::itemNotFound, std::nullopt};
    return {KeychainStatus::success, std::move(answer.data)};
  }

  int deleteItems(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    // Both stores: an item left in the file would come back as the newer one.
    const int inFile = fallback_->deleteItems(service, account);
    Answer answer = ask(Call::Operation::clear, service, account);
    // Success in either store is enough: an item only in the service counts through removed, one
    // only in the file through inFile.
    if (answer.kind == Answer::Kind::ok && answer.removed) return KeychainStatus::success;
    return inFile;
  }

  int add(const KeychainItem& item) override {
    std::lock_guard lock(mutex_);
    if (item.service.empty() || item.account.empty()) return KeychainStatus::param;
    // Storing replaces an item with the same attributes, so both stores are searched first to
    // report a duplicate instead of overwriting it.
    Answer found = ask(Call::Operation::lookup, item.service, item.account);
    if (found.kind == Answer::Kind::ok) {
      if (found.data) return KeychainStatus::duplicateItem;
      if (fallback_->copyData(item.service, item.account).status == KeychainStatus::success)
        return KeychainStatus::duplicateItem;
      Answer stored = ask(Call::Operation::store, item.service, item.account, item.label, item.data);
      if (stored.kind == Answer::Kind::ok) return KeychainStatus::success;
    }
    // Reached when the lookup or the store failed. A later copyData() finds the item here and
    // tries to move it.
    return fallback_->add(item);
  }

  ~SecretServiceKeychain() override {
    std::lock_guard lock(mutex_);
    // Joins the worker, which first gives calls still outstanding up to 500 ms to complete.
    thread_.reset();
  }

 private:
  // Asks the service, waiting at most the time limit. Notes whether the service works.
  Answer ask(Call::Operation operation, const std::string& service, const std::string& account,
             const std::string& label = {}, const std::vector<std::uint8_t>& data = {}) {
    // Callers hold mutex_, which guards the hold-off, the thread and the log flag. After a
    // timeout, requests fail at once instead of each waiting again. With a 2 s limit and a 60 s
    // hold-off, for instance, a request that times out at 2 s makes one at 10 s fail immediately,
    // and one at 63 s asks again.
    if (heldOffUntil_ && Clock::now() < *heldOffUntil_)
      return {Answer::Kind::unavailable, "it did not answer in time", std::nullopt, false};
    heldOffUntil_.reset();
    if (!thread_) thread_ = std::make_unique<GLibThread>();

    auto call = std::make_shared<Call>();
    call->operation = operation;
    call->service = service;
    call->account = account;
    call->label = label;
    call->data = data;
    // Raised before the Box exists, so its destructor cannot take the count below zero.
    thread_->outstanding.fetch_add(1);
    auto* box = new Box{call, &thread_->outstanding};
    // A raw pointer, because std::function needs a copyable task; onService() takes ownership.
    thread_->post([box] {
      secret_service_get(SECRET_SERVICE_NONE, box->call->cancellable, onService, box);
    });

    Answer answer;
    {
      std::unique_lock lock(call->mutex);
      if (!call->changed.wait_for(lock, options_.timeLimit, [&] { return call->done; })) {
        // Set under the Call's lock, so a late finish() cannot change the answer being copied.
        call->done = true;
        call->answer = {Answer::Kind::timedOut, "it did not answer in time", std::nullopt, false};
      }
      answer = call->answer;
    }
    if (answer.kind == Answer::Kind::timedOut) {
      // Done after the lock is released, as cancelling can run handlers on this thread. The
      // library still completes the call on the worker, which frees the Box.
      g_cancellable_cancel(call->cancellable);
      // Only a timeout starts the hold-off; a locked keyring, for example, is asked again on the
      // next call.
      heldOffUntil_ = Clock::now() + options_.holdOff;
    }
    noteAnswer(answer);
    return answer;
  }

  // Logs once per outage: failed, failed, ok, failed writes two lines.
  void noteAnswer(const Answer& answer) {
    if (answer.kind == Answer::Kind::ok) {
      fallbackLogged_ = false;
      return;
    }
    if (fallbackLogged_) return;
    fallbackLogged_ = true;
    if (log_)
      log_->write("Ambrix Helper: the Secret Service is not available (" + answer.reason +
                  "); keeping the key in the key file");
  }

  void moveIntoService(const std::string& service, const std::string& account,
                       const std::vector<std::uint8_t>& data) {
    // The file's item is the newer one (the file is written only while the service fails),
    // so it replaces the service's.
    if (ask(Call::Operation::clear, service, account).kind != Answer::Kind::ok) return;
    // Without a configured label, service "a" and account "b" give "a b".
    const std::string label = options_.migratedLabel.empty() ? service + " " + account : options_.migratedLabel;
    if (ask(Call::Operation::store, service, account, label, data).kind != Answer::Kind::ok) return;
    // The file's copy goes last, once the service has stored the item. If an earlier step fails,
    // the copy stays and the next copyData() tries again.
    if (fallback_->deleteItems(service, account) != KeychainStatus::success) return;
    if (log_) log_->write("Ambrix Helper: moved the key from the key file into the Secret Service");
    removeFileIfEmpty();
  }

  void removeFileIfEmpty() {
    if (!options_.fallbackFile) return;
    std::ifstream in(*options_.fallbackFile);
    if (!in) return;
    // Parsing without exceptions turns damaged JSON into a value that is not an object, so such a
    // file is kept. {"items":[]} is removed, while a file with any entry, or without an items
    // array, stays.
    const auto document = nlohmann::json::parse(in, nullptr, false);
    if (!document.is_object() || !document.contains("items") || !document["items"].is_array() ||
        !document["items"].empty())
      return;
    std::error_code ignored;
    std::filesystem::remove(*options_.fallbackFile, ignored);
  }

  std::shared_ptr<Keychain> fallback_;
  std::shared_ptr<SystemLog> log_;
  const SecretServiceOptions options_;
  // Held for a whole public call, so the duplicate check and the store in add() are not split by
  // another caller. That caller may wait through two requests, each up to the time limit.
  std::mutex mutex_;
  std::unique_ptr<GLibThread> thread_;
  std::optional<Clock::time_point> heldOffUntil_;
  bool fallbackLogged_ = false;
};

}  // namespace

std::shared_ptr<Keychain> makeSecretServiceKeychain(std::shared_ptr<Keychain> fallback,
                                                    std::shared_ptr<SystemLog> log,
                                                    SecretServiceOptions options) {
  // The service is not contacted here; the worker thread starts with the first request.
  return std::make_shared<SecretServiceKeychain>(std::move(fallback), std::move(log), std::move(options));
}

}  // namespace ambrix

// The Keychain in a real keyring (gnome-keyring on a private session bus): the pairing key
// stored and read back, a key file's key moved in and the file removed, the newer file key
// winning over the service's, the key file used when no service answers or the keyring is
// locked, and a service key never copied into the file.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>

#include "AmbrixHelper/model/PairingKeyStore.hpp"
#include "AmbrixHelper/platform/secret/SecretServiceKeychain.hpp"
#include "AmbrixHelper/platform/stores/FileKeychain.hpp"
#include "DesktopDaemons.hpp"

namespace ambrix {
namespace {

using testing::DesktopDaemons;
using Clock = std::chrono::steady_clock;

// Held as std::string because the lookup in inKeyring passes c_str() to C varargs, which need
// terminated text.
const std::string service(PairingKeyItem::service);
const std::string account(PairingKeyItem::account);

// Makes a 32-byte key of consecutive values, so bytes(1) is 1 to 32 and bytes(100) is 100 to 131.
// Two different starts differ at every position, so a mixed-up key cannot compare equal.
std::vector<std::uint8_t> bytes(std::uint8_t first) {
  std::vector<std::uint8_t> data(32);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(first + i);
  return data;
}

KeychainItem item(std::vector<std::uint8_t> data) {
  return {service, account, std::move(data), std::string(PairingKeyItem::label),
          KeychainAccessibility::afterFirstUnlockThisDeviceOnly};
}

// Must agree with the name and attributes the adapter stores under: without the flag that ignores
// it, libsecret matches the schema name too. The zeroed entries after "account" end the attribute
// list, and the static keeps the returned pointer valid for the whole process.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "app.ambrix.helper.Keychain";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// What the keyring holds, asked directly rather than through the adapter.
std::optional<std::vector<std::uint8_t>> inKeyring() {
  GError* error = nullptr;
  // The last nullptr ends the variadic attribute list. A missing item comes back as a null value
  // with no error, while a failed call sets error; only the failed call is reported as a test
  // failure.
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                          "account", account.c_str(), nullptr);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return std::nullopt;
  }
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  // Copied before the unref, because the bytes belong to the SecretValue and go with its last
  // reference.
  std::vector<std::uint8_t> result(data, data + length);
  secret_value_unref(value);
  return result;
}

// Declare it before the keychain in a test: locals go in reverse order, so the adapter is gone
// before the library is disconnected. The destructor body runs before the members are destroyed,
// so the disconnect still finds the daemons there.
struct Fixture {
  // The library keeps one session bus connection per process, and a bus that went away stays
  // behind in it: each test runs in a process of its own (as ctest runs them).
  ~Fixture() { secret_service_disconnect(); }

  DesktopDaemons daemons;
  // Members are initialised in the order they are declared: the folder comes from daemons and the
  // file keychain from the folder, so these three lines cannot change places.
  std::filesystem::path keyFolder = daemons.folder() / "state";
  std::shared_ptr<FileKeychain> file = std::make_shared<FileKeychain>(keyFolder);
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();

  // The adapter shares the same FileKeychain as the test, so a test can plant a key in the file or
  // look at it behind the adapter's back. The limit is what a silent service may cost; the timing
  // checks below are set against it.
  std::shared_ptr<Keychain> keychain(std::chrono::milliseconds limit = std::chrono::milliseconds(1500)) {
    SecretServiceOptions options;
    options.timeLimit = limit;
    options.fallbackFile = file->path();
    options.migratedLabel = std::string(PairingKeyItem::label);
    return makeSecretServiceKeychain(file, log, options);
  }
  // Matches only the start of the line, since the reason in parentheses differs from case to case.
  // The tests expect 1 even after several calls, so the fallback is logged once and not per call.
  int fallbackLines() const {
    int count = 0;
    for (const auto& line : log->lines())
      if (line.starts_with("Ambrix Helper: the Secret Service is not available")) ++count;
    return count;
  }
};

// The keyring is started only once the bus is up; if either fails, the tests skip rather than
// fail.
bool startKeyring(Fixture& f) {
  return f.daemons.startSessionBus() && f.daemons.startKeyring();
}

TEST(SecretServiceKeychain, StoresTheKeyInTheKeyringAndReadsItBack) {
  Fixture f;
  if (!startKeyring(f)) GTEST_SKIP() << "no dbus-daemon or gnome-keyring-daemon";
  auto keychain = f.keychain();

  const auto key = PairingKey::fromBytes(bytes(1));
  storeKey(*key, *keychain, *f.log);
  EXPECT_EQ(inKeyring(), bytes(1));
  // With a service that answers, the key must not reach the disk through the file keychain.
  EXPECT_FALSE(std::filesystem::exists(f.file->path()));
  EXPECT_EQ(loadStoredKey(*keychain), key);

  // Replacing it (as a pairing reset does) leaves one item, the new one.
  storeKey(*PairingKey::fromBytes(bytes(100)), *keychain, *f.log);
  EXPECT_EQ(inKeyring(), bytes(100));
  // An add does not overwrite: it answers duplicateItem, and the read after it still gives the
  // bytes(100) key.
  EXPECT_EQ(keychain->add(item(bytes(7))), KeychainStatus::duplicateItem);
  EXPECT_EQ(keychain->copyData(service, account).data, bytes(100));

  EXPECT_EQ(keychain->deleteItems(service, account), KeychainStatus::success);
  EXPECT_EQ(inKeyring(), std::nullopt);
  EXPECT_EQ(keychain->copyData(service, account).status, KeychainStatus::itemNotFound);
  EXPECT_EQ(keychain->deleteItems(service, account), KeychainStatus::itemNotFound);
  // An empty service name is refused as a bad parameter.
  EXPECT_EQ(keychain->add(KeychainItem{"", account, bytes(1), "", {}}), KeychainStatus::param);
  // Normal use logs nothing. The front() call is evaluated only when the check fails, so it does
  // not touch an empty list.
  EXPECT_TRUE(f.log->lines().empty()) << f.log->lines().front();
}

TEST(SecretServiceKeychain, MovesTheKeyFileIntoTheKeyringAndRemovesTheFile) {
  Fixture f;
  if (!startKeyring(f)) GTEST_SKIP() << "no dbus-daemon or gnome-keyring-daemon";
  // The key is in the file before the adapter exists; the read below is what triggers the move.
  ASSERT_EQ(f.file->add(item(bytes(5))), KeychainStatus::success);
  ASSERT_TRUE(std::filesystem::exists(f.file->path()));
  auto keychain = f.keychain();

  EXPECT_EQ(keychain->copyData(service, account).data, bytes(5));
  EXPECT_EQ(inKeyring(), bytes(5));
  EXPECT_FALSE(std::filesystem::exists(f.file->path()));
  EXPECT_TRUE(f.log->contains("Ambrix Helper: moved the key from the key file into the Secret Service"));
  // The file is gone by now, so this second read can only be served from the keyring.
  EXPECT_EQ(keychain->copyData(service, account).data, bytes(5));
}

TEST(SecretServiceKeychain, AKeyWrittenToTheFileWhileTheServiceWasAwayReplacesTheServicesOlderOne) {
  Fixture f;
  if (!startKeyring(f)) GTEST_SKIP() << "no dbus-daemon or gnome-keyring-daemon";
  auto keychain = f.keychain();
  ASSERT_EQ(keychain->add(item(bytes(1))), KeychainStatus::success);
  // The service was away when the pairing was reset: the new key went to the file.
  ASSERT_EQ(f.file->add(item(bytes(2))), KeychainStatus::success);

  // Both places hold a key here, 1 in the service and 2 in the file. The read must return 2, put
  // it in the service over 1, and then remove the file.
  EXPECT_EQ(keychain->copyData(service, account).data, bytes(2));
  EXPECT_EQ(inKeyring(), bytes(2));
  EXPECT_FALSE(std::filesystem::exists(f.file->path()));
}

TEST(SecretServiceKeychain, KeepsTheKeyInTheFileWithoutAService) {
  // Without a session bus at all, and with a bus where no keyring runs.
  for (const bool withBus : {false, true}) {
    SCOPED_TRACE(withBus ? "bus without a keyring" : "no session bus");
    Fixture f;
    // A skip returns from the whole test, not just this round, so the round without a bus goes
    // first and still runs on a machine without dbus-daemon.
    if (withBus && !f.daemons.startSessionBus()) GTEST_SKIP() << "no dbus-daemon";
    // Points at a socket that does not exist. Just unsetting the variable could let the client
    // find the user's real session bus.
    if (!withBus) ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (f.daemons.folder() / "none").string()).c_str(), 1);
    auto keychain = f.keychain();

    const auto started = Clock::now();
    const auto key = PairingKey::fromBytes(bytes(9));
    storeKey(*key, *keychain, *f.log);
    EXPECT_EQ(loadStoredKey(*keychain), key);
    EXPECT_EQ(keychain->add(item(bytes(3))), KeychainStatus::duplicateItem);
    // One wait at the default limit takes 1.5 s and fits; a wait for each of the three operations
    // would take 4.5 s and fail.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));

    EXPECT_EQ(f.file->copyData(service, account).data, bytes(9));
    EXPECT_EQ(f.fallbackLines(), 1) << ::testing::PrintToString(f.log->lines());
    EXPECT_EQ(keychain->deleteItems(service, account), KeychainStatus::success);
    EXPECT_EQ(f.file->copyData(service, account).status, KeychainStatus::itemNotFound);
  }
}

TEST(SecretServiceKeychain, ALockedKeyringIsLeftLockedAndItsKeyNeverCopiedIntoTheFile) {
  Fixture f;
  if (!startKeyring(f)) GTEST_SKIP() << "no dbus-daemon or gnome-keyring-daemon";
  auto keychain = f.keychain();
  ASSERT_EQ(keychain->add(item(bytes(1))), KeychainStatus::success);

  // Locks the login collection from outside the adapter, as a user or desktop could between two
  // calls.
  auto [status, output] = DesktopDaemons::run(
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login");
  ASSERT_EQ(status, 0) << output;

  const auto started = Clock::now();
  // The locked key is reported as not found, although the item is still in the keyring.
  EXPECT_EQ(keychain->copyData(service, account).status, KeychainStatus::itemNotFound);
  EXPECT_FALSE(std::filesystem::exists(f.file->path()));
  // A new key goes to the file rather than waiting on an unlock prompt.
  EXPECT_EQ(keychain->deleteItems(service, account), KeychainStatus::itemNotFound);
  // Succeeds instead of answering duplicateItem, since only the file is consulted now and it is
  // empty.
  EXPECT_EQ(keychain->add(item(bytes(2))), KeychainStatus::success);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(f.file->copyData(service, account).data, bytes(2));
  EXPECT_TRUE(f.log->contains(
      "Ambrix Helper: the Secret Service is not available (the keyring is locked); keeping the key in the key file"));
  EXPECT_EQ(f.fallbackLines(), 1);

}

TEST(SecretServiceKeychain, AServiceThatStopsAnsweringCostsOneWaitAndTheKeyGoesToTheFile) {
  Fixture f;
  if (!startKeyring(f)) GTEST_SKIP() << "no dbus-daemon or gnome-keyring-daemon";
  auto keychain = f.keychain(std::chrono::milliseconds(300));
  // This read reaches the service while it still answers, so the stop below hits a service already
  // known to work.
  ASSERT_EQ(keychain->copyData(service, account).status, KeychainStatus::itemNotFound);
  // A stopped process keeps its bus name but does not reply, so calls hang until the limit instead
  // of failing at once. It acts on SIGTERM only after SIGCONT, which is why the test ends by
  // sending that.
  ASSERT_EQ(::kill(f.daemons.keyring(), SIGSTOP), 0);

  auto started = Clock::now();
  EXPECT_EQ(keychain->add(item(bytes(4))), KeychainStatus::success);
  const auto firstCall = Clock::now() - started;
  // The lower bound shows that the call really waited for the service before it gave up.
  EXPECT_GE(firstCall, std::chrono::milliseconds(300));
  EXPECT_LT(firstCall, std::chrono::seconds(2));
  started = Clock::now();
  EXPECT_EQ(keychain->copyData(service, account).data, bytes(4));
  // Much shorter than the first bound: two more waits of 300 ms would not fit.
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(f.file->copyData(service, account).data, bytes(4));
  EXPECT_EQ(f.fallbackLines(), 1);
  ::kill(f.daemons.keyring(), SIGCONT);
}

}  // namespace
}  // namespace ambrix

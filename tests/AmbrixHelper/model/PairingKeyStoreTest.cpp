/*
 * Checks saving and loading the pairing key through a keychain, first in memory and then on disk.
 * Storing removes the old item before adding the new one, and a failure shows up as a log line,
 * while a failed load simply yields no key. The tests inject failures by status code, by an
 * impossible folder and by file permissions, then compare both the log and what can still be
 * loaded.
 */
#include "AmbrixHelper/model/PairingKeyStore.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "AmbrixHelper/platform/stores/FileKeychain.hpp"
#include "AmbrixHelper/platform/simulated/MemoryKeychain.hpp"
#include "common/AtomicFile.hpp"

using namespace ambrix;

namespace {

const std::string service(PairingKeyItem::service);
const std::string account(PairingKeyItem::account);

}  // namespace

TEST(PairingKeyStore, StoringReplacesTheOneItemWithAllItsAttributes) {
  MemoryKeychain keychain;
  RecordingLog log;
  EXPECT_FALSE(loadStoredKey(keychain).has_value());

  PairingKey first = PairingKey::generate(), second = PairingKey::generate();
  storeKey(first, keychain, log);
  EXPECT_EQ(loadStoredKey(keychain), first);
  storeKey(second, keychain, log);
  EXPECT_EQ(loadStoredKey(keychain), second);

  auto items = keychain.items();
  ASSERT_EQ(items.size(), 1u);
  // Comparing the whole item also pins the label and the accessibility, which loading the key back
  // would not reveal.
  EXPECT_EQ(items[0], (KeychainItem{service, "pairing-key",
                                    {second.bytes().begin(), second.bytes().end()},
                                    "Ambrix Helper pairing key",
                                    KeychainAccessibility::afterFirstUnlockThisDeviceOnly}));
  EXPECT_TRUE(log.lines().empty());
}

TEST(PairingKeyStore, UnusableItemsLoadAsNoKey) {
  // 31 and 33 sit one byte either side of 32, so a check for a minimum length alone would not
  // pass.
  for (std::size_t length : {0, 31, 33}) {
    MemoryKeychain keychain;
    keychain.add({service, account, std::vector<std::uint8_t>(length, 5), "", {}});
    EXPECT_FALSE(loadStoredKey(keychain).has_value()) << length;
  }
  MemoryKeychain failing;
  RecordingLog log;
  // A usable key goes in first, so the empty load below can only come from the failing copy and
  // not from a missing item.
  storeKey(PairingKey::generate(), failing, log);
  failing.failCopies(-25308);
  EXPECT_FALSE(loadStoredKey(failing).has_value());
}

TEST(PairingKeyStore, AFailedSaveIsLoggedWithItsStatusAndNoKeyText) {
  MemoryKeychain keychain;
  RecordingLog log;
  PairingKey old = PairingKey::generate();
  storeKey(old, keychain, log);
  // Only adds fail from here on, so removing the old item still succeeds and the store ends up
  // empty.
  keychain.failAdds(-25308);

  PairingKey key = PairingKey::generate();
  storeKey(key, keychain, log);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Ambrix Helper: Keychain save failed (-25308)"});
  EXPECT_FALSE(loadStoredKey(keychain).has_value());  // the old item went first, as on the Mac
}

TEST(PairingKeyStore, WorksOverTheFileKeychain) {
  // The process id keeps test runs going on at the same time out of each other's folder; the
  // removal below clears anything left by an earlier run with the same id.
  auto folder = std::filesystem::temp_directory_path() / ("pairing-key-store-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  RecordingLog log;
  PairingKey key = PairingKey::generate();
  {
    // This keychain goes out of scope before the folder is reopened, so the key has to come back
    // from disk and not from this object's memory.
    FileKeychain keychain(folder);
    storeKey(key, keychain, log);
  }
  FileKeychain reopened(folder);
  EXPECT_EQ(loadStoredKey(reopened), key);

  auto text = readFile(reopened.path());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find(keyText(key)), std::string::npos);
  EXPECT_TRUE(log.lines().empty());
  std::filesystem::remove_all(folder);

  // On Linux nothing can be created beneath /proc/version, even by root, so this fails whichever
  // user runs the tests.
  FileKeychain blocked("/proc/version/Ambrix Helper");  // a file where the folder would be
  storeKey(key, blocked, log);
  // The line says which file and why, never what key.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0],
            "Ambrix Helper: Keychain save failed (-36): could not create the folder /proc/version: Not a directory");
  EXPECT_EQ(log.lines()[0].find(keyText(key)), std::string::npos);
}

TEST(PairingKeyStore, AKeyFileOthersCouldWriteIsNeitherUsedNorReplaced) {
  auto folder = std::filesystem::temp_directory_path() / ("pairing-key-refused-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  RecordingLog log;
  PairingKey theirs = PairingKey::generate(), ours = PairingKey::generate();
  FileKeychain keychain(folder);
  storeKey(theirs, keychain, log);
  // chmod ignores the umask, so the mode is exactly the 0666 quoted in the expected message. The
  // assertion stops the test if the mode could not be set, since everything after depends on it.
  ASSERT_EQ(::chmod(keychain.path().c_str(), 0666), 0);
  const auto before = readFile(keychain.path());

  EXPECT_FALSE(loadStoredKey(keychain).has_value());
  storeKey(ours, keychain, log);
  // The contents must match those from before both the load and the store: a refused file is left
  // as it was, unlike the failed add above, which loses the old key.
  EXPECT_EQ(readFile(keychain.path()), before);
  // One line only: the load is refused too, but it is given no log and reports through its empty
  // result.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Ambrix Helper: Keychain save failed (-25295): the key file " +
                                                  keychain.path().string() +
                                                  " can be written by other users (mode 0666)"});
  std::filesystem::remove_all(folder);
}

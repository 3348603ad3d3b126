/*
 * Runs FileKeychain against real files and checks what it answers, what it logs and what is left
 * on disk. The tests separate three situations: a missing file means itemNotFound, one that cannot
 * be read or decoded means io until the next add replaces it, and one whose type, owner or write
 * permissions are wrong is refused and left as it was. Most cases put the file into a given state
 * first, then call the keychain and compare its status with problem() and the lines gathered by a
 * RecordingLog. The fixture gives each test its own folder.
 */
#include "AmbrixHelper/platform/stores/FileKeychain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "common/AtomicFile.hpp"

using namespace ambrix;
namespace fs = std::filesystem;

namespace {

class FileKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests apart when several processes run at the same
    // time.
    root_ = fs::temp_directory_path() / ("file-keychain-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder from a run that never reached TearDown may still be
    // here.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Masks off the file type bits, so a regular file with st_mode 0100600 compares equal to 0600.
  // It follows links, because it uses stat and not lstat.
  static mode_t modeOf(const fs::path& path) {
    // A failed EXPECT does not leave the function, so the zeroed struct makes the result 0 instead
    // of garbage.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  fs::path root_;
};

// Label and accessibility are fixed here because the tests only vary the service, the account and
// the bytes.
KeychainItem item(std::string service, std::string account, std::vector<std::uint8_t> data) {
  return {std::move(service), std::move(account), std::move(data), "a label",
          KeychainAccessibility::afterFirstUnlockThisDeviceOnly};
}

}  // namespace

TEST_F(FileKeychainTest, ItemsPersistInAPrivateFileInAPrivateFolder) {
  // Two missing levels, so the modes of both the folder and its newly made parent can be checked
  // below.
  const fs::path folder = root_ / "data" / "Ambrix Helper";
  {
    // The block ends this keychain's life, so what the reopened one finds must have come from
    // disk.
    FileKeychain keychain(folder);
    EXPECT_EQ(keychain.copyData("svc", "acct").status, KeychainStatus::itemNotFound);
    EXPECT_FALSE(fs::exists(folder));  // nothing is made just to look
    // The bytes 0 and 255 show that data survives the text file even when it holds a NUL or is not
    // valid UTF-8.
    EXPECT_EQ(keychain.add(item("svc", "acct", {0, 1, 2, 255})), KeychainStatus::success);
    EXPECT_EQ(keychain.add(item("svc", "other", {9})), KeychainStatus::success);
    // The duplicate must also leave the stored value alone: the reopened keychain still reads 0,
    // 1, 2, 255 and not 7.
    EXPECT_EQ(keychain.add(item("svc", "acct", {7})), KeychainStatus::duplicateItem);
  }
  EXPECT_EQ(modeOf(root_ / "data"), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / FileKeychain::fileName), 0600u);

  FileKeychain reopened(folder);
  auto found = reopened.copyData("svc", "acct");
  EXPECT_EQ(found.status, KeychainStatus::success);
  EXPECT_EQ(found.data, (std::vector<std::uint8_t>{0, 1, 2, 255}));
  EXPECT_EQ(reopened.copyData("other-svc", "acct").status, KeychainStatus::itemNotFound);

  EXPECT_EQ(reopened.deleteItems("svc", "acct"), KeychainStatus::success);
  EXPECT_EQ(reopened.deleteItems("svc", "acct"), KeychainStatus::itemNotFound);
  EXPECT_EQ(reopened.copyData("svc", "acct").status, KeychainStatus::itemNotFound);
  // Deleting one account keeps its neighbour under the same service.
  EXPECT_EQ(reopened.copyData("svc", "other").data, (std::vector<std::uint8_t>{9}));
  EXPECT_EQ(modeOf(folder / FileKeychain::fileName), 0600u);
}

TEST_F(FileKeychainTest, ADamagedFileHoldsNothingAndIsReplacedByTheNextAdd) {
  // The samples fail at successive depths: the syntax, the top-level type, the type of items,
  // missing fields, an unknown accessibility and data that is not Base64.
  const std::string damaged[] = {
      "{not json",
      "[]",
      R"({"items": {}})",
      R"({"items": [{"service": "svc", "account": "acct"}]})",
      R"({"items": [{"service": "svc", "account": "acct", "label": "", "accessible": "never", "data": ""}]})",
      R"({"items": [{"service": "svc", "account": "acct", "label": "", "accessible": "whenUnlocked", "data": "!!"}]})",
  };
  const fs::path file = root_ / FileKeychain::fileName;
  for (const auto& text : damaged) {
    // Mode 0600 keeps the permission checks out of play, so only the content is at fault.
    writeFileAtomically(file, text, 0600);
    auto log = std::make_shared<RecordingLog>();
    FileKeychain keychain(root_, log);
    // Unlike a missing file, a damaged one says so: whatever key it held is lost.
    EXPECT_EQ(keychain.copyData("svc", "acct").status, KeychainStatus::io) << text;
    EXPECT_EQ(keychain.problem(), "the key file " + file.string() + " does not decode") << text;
    EXPECT_EQ(keychain.add(item("svc", "acct", {42})), KeychainStatus::success) << text;
    EXPECT_EQ(FileKeychain(root_).copyData("svc", "acct").data, (std::vector<std::uint8_t>{42})) << text;
    // One line covers both the failed lookup and the add. The ASSERT also protects the index that
    // follows.
    ASSERT_EQ(log->lines().size(), 1u) << text;
    EXPECT_TRUE(log->lines()[0].starts_with("Ambrix Helper: the key file " + file.string() +
                                            " does not decode; it is replaced"))
        << log->lines()[0];
  }
}

TEST_F(FileKeychainTest, AFileOthersCouldHaveWrittenIsRefusedAndNeverTouched) {
  const fs::path file = root_ / FileKeychain::fileName;
  // The text is well formed, so a refusal can only come from the state of the file and not from
  // decoding.
  const std::string text = R"({"items": [{"service": "svc", "account": "acct", "label": "", )"
                           R"("accessible": "whenUnlocked", "data": "KiI="}]})";
  struct Case {
    const char* name;
    std::function<void()> make;
    // The words that follow the path in problem(), and in refusal() before its closing advice.
    std::string reason;
  };
  const Case cases[] = {
      {"writable by all",
       [&] {
         // The temporary stream is closed at the end of this statement, so the text is on disk
         // before chmod sets a mode that the umask cannot alter.
         std::ofstream(file) << text;
         ::chmod(file.c_str(), 0666);
       },
       "can be written by other users (mode 0666)"},
      {"writable by the group",
       [&] {
         std::ofstream(file) << text;
         ::chmod(file.c_str(), 0660);
       },
       "can be written by other users (mode 0660)"},
      {"a link",
       [&] {
         std::ofstream(root_ / "elsewhere") << text;
         fs::create_symlink(root_ / "elsewhere", file);
       },
       "is a symbolic link"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "is not a regular file"},
  };
  for (const auto& c : cases) {
    // Removes a link itself and not its target, and does nothing in the first round, when no file
    // exists yet.
    fs::remove(file);
    c.make();
    // symlink_status does not follow links, so a link replaced by a regular file would show up as
    // a changed type.
    const auto before = fs::symlink_status(file);
    // Only the two writable-file cases have text to compare. Opening the FIFO to read would block
    // with no writer.
    const auto beforeText = fs::is_regular_file(before) ? readFile(file, {.followLinks = true}) : std::nullopt;
    auto log = std::make_shared<RecordingLog>();
    FileKeychain keychain(root_, log);
    const std::string named = "the key file " + file.string() + " " + c.reason;

    auto refusal = keychain.refusal();
    ASSERT_TRUE(refusal.has_value()) << c.name;
    EXPECT_TRUE(refusal->starts_with(named + "; it is not used.")) << *refusal;
    EXPECT_EQ(keychain.copyData("svc", "acct").status, KeychainStatus::refused) << c.name;
    EXPECT_EQ(keychain.problem(), named) << c.name;
    EXPECT_EQ(keychain.deleteItems("svc", "acct"), KeychainStatus::refused) << c.name;
    // A different account, so the answer cannot be confused with duplicateItem.
    EXPECT_EQ(keychain.add(item("svc", "mine", {1})), KeychainStatus::refused) << c.name;

    const auto after = fs::symlink_status(file);
    EXPECT_EQ(after.type(), before.type()) << c.name;
    EXPECT_EQ(after.permissions(), before.permissions()) << c.name;
    if (beforeText) {
      EXPECT_EQ(readFile(file, {.followLinks = true}), beforeText) << c.name;
    }
    EXPECT_TRUE(log->lines().empty()) << c.name;
  }
}

TEST_F(FileKeychainTest, AFileOthersCouldReadIsNarrowedWithAWordAboutThePairing) {
  const fs::path file = root_ / FileKeychain::fileName;
  auto log = std::make_shared<RecordingLog>();
  FileKeychain keychain(root_, log);
  ASSERT_EQ(keychain.add(item("svc", "acct", {5})), KeychainStatus::success);
  // 0644 lets others read but not write, so the content can still be believed and the file is
  // repaired instead of refused.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  // The call to refusal() does the narrowing itself: the mode is checked before any item is looked
  // up.
  EXPECT_FALSE(keychain.refusal().has_value());
  EXPECT_EQ(modeOf(file), 0600u);
  ASSERT_EQ(log->lines().size(), 1u);
  EXPECT_EQ(log->lines()[0], "Ambrix Helper: the key file " + file.string() +
                                 " could be read by other users; it is now readable by you only. Reset the "
                                 "pairing if someone else may have copied the key.");
  EXPECT_EQ(keychain.copyData("svc", "acct").data, (std::vector<std::uint8_t>{5}));
  // The file is already 0600 by now, so the lookup adds no second warning.
  EXPECT_EQ(log->lines().size(), 1u);
}

TEST_F(FileKeychainTest, AFileOfAnotherUserIsRefused) {
  // Root could still read the file after the chown, so the refusal below has to come from the
  // ownership check and not from a failed open.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  const fs::path file = root_ / FileKeychain::fileName;
  FileKeychain keychain(root_);
  ASSERT_EQ(keychain.add(item("svc", "acct", {5})), KeychainStatus::success);
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  // The same object stored the item a moment ago, yet it refuses, so the file's state is looked at
  // again on later calls.
  EXPECT_EQ(keychain.copyData("svc", "acct").status, KeychainStatus::refused);
  EXPECT_EQ(keychain.problem(), "the key file " + file.string() + " is owned by another user");
  EXPECT_EQ(keychain.add(item("svc", "other", {1})), KeychainStatus::refused);
}

TEST_F(FileKeychainTest, AnUnreadableFileOfOursIsReplacedWithALineThatSaysWhy) {
  // Root reads every file, so the case runs as an ordinary user: in a child process when needed.
  const fs::path folder = root_ / "state", file = folder / FileKeychain::fileName;
  fs::create_directory(folder);
  std::ofstream(file) << R"({"items": []})";
  ::chmod(file.c_str(), 0200);
  // Returns an empty string on success and otherwise the step that failed, because a gtest failure
  // recorded in a forked child would not reach the parent.
  auto scenario = [&]() -> std::string {
    auto log = std::make_shared<RecordingLog>();
    FileKeychain keychain(folder, log);
    if (keychain.refusal()) return "refused";
    if (keychain.copyData("svc", "acct").status != KeychainStatus::io) return "copy did not answer io";
    const std::string named = "the key file " + file.string() + " could not be read: Permission denied";
    if (keychain.problem() != named) return "problem: " + keychain.problem();
    if (keychain.add(item("svc", "acct", {3})) != KeychainStatus::success) return "add failed";
    if (log->lines().size() != 1 || !log->lines()[0].starts_with("Ambrix Helper: " + named + "; it is replaced"))
      return "log: " + (log->lines().empty() ? std::string("none") : log->lines()[0]);
    if (keychain.copyData("svc", "acct").data != std::vector<std::uint8_t>{3}) return "not replaced";
    return "";
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(scenario(), "");
    return;
  }
  // The child must own the file to pass the ownership check, and the folder to be able to write
  // the replacement there.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe[0]);
    // The group goes first: once the user id is no longer root, the process may not change its
    // group.
    std::string outcome = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? scenario() : "could not become nobody";
    // The brackets tell success from silence: a passing child sends "[]", while one that died
    // early sends nothing.
    outcome = "[" + outcome + "]";
    (void)!::write(pipe[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::string outcome;
  char buffer[512];
  // read returns 0 only when no write end is open, which is why the parent closes its own copy
  // before this loop.
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, std::size_t(n));
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(outcome, "[]");
}

TEST_F(FileKeychainTest, LeftoversOfInterruptedWritesAreRemoved) {
  const fs::path leftover = root_ / ".keychain.json.k3yK3y";
  std::ofstream(leftover) << R"({"items": []})";
  // Backdated by five minutes, so the test covers an old leftover and says nothing about a fresh
  // one.
  fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  FileKeychain keychain(root_);
  // A plain lookup is enough to have the leftover gone; no add is needed.
  EXPECT_EQ(keychain.copyData("svc", "acct").status, KeychainStatus::itemNotFound);
  EXPECT_FALSE(fs::exists(leftover));
}

TEST_F(FileKeychainTest, AnUnwritableFolderAnswersIoAndLeavesNothingBehind) {
  // A plain file where the folder should be stops even a privileged user from writing there.
  std::ofstream(root_ / "blocked") << "x";
  // The path runs through a regular file, so the folder cannot be created.
  FileKeychain keychain(root_ / "blocked" / "Ambrix Helper");
  EXPECT_EQ(keychain.add(item("svc", "acct", {1})), KeychainStatus::io);
  EXPECT_TRUE(keychain.problem().find((root_ / "blocked").string()) != std::string::npos) << keychain.problem();
  // The failed add must not linger in memory, and a path that cannot exist counts as a missing
  // file, not as io.
  EXPECT_EQ(keychain.copyData("svc", "acct").status, KeychainStatus::itemNotFound);
  // The answer is param and not io, so the arguments are judged before the folder matters.
  EXPECT_EQ(keychain.add(item("", "acct", {1})), KeychainStatus::param);
}

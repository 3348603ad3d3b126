#include "AmbrixHelper/platform/stores/FileKeychain.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/AtomicFile.hpp"

using namespace ambrix;
namespace fs = std::filesystem;

namespace {

class FileKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("file-keychain-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }

  fs::path root_;
};

KeychainItem item(std::string service, std::string account, std::vector<std::uint8_t> data) {
  return {std::move(service), std::move(account), std::move(data), "a label",
          KeychainAccessibility::afterFirstUnlockThisDeviceOnly};
}

}  // namespace

TEST_F(FileKeychainTest, ItemsPersistInAPrivateFileInAPrivateFolder) {
  const fs::path folder = root_ / "data" / "Ambrix Helper";
  {
    FileKeychain keychain(folder);
    EXPECT_EQ(keychain.copyData("svc", "acct").status, KeychainStatus::itemNotFound);
    EXPECT_FALSE(fs::exists(folder));  // nothing is made just to look
    EXPECT_EQ(keychain.add(item("svc", "acct", {0, 1, 2, 255})), KeychainStatus::success);
    EXPECT_EQ(keychain.add(item("svc", "other", {9})), KeychainStatus::success);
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
  EXPECT_EQ(reopened.copyData("svc", "other").data, (std::vector<std::uint8_t>{9}));
  EXPECT_EQ(modeOf(folder / FileKeychain::fileName), 0600u);
}

TEST_F(FileKeychainTest, ADamagedFileHoldsNothingAndIsReplacedByTheNextAdd) {
  const std::string damaged[] = {
      "{not json",
      "[]",
      R"({"items": {}})",
      R"({"items": [{"service": "svc", "account": "acct"}]})",
      R"({"items": [{"service": "svc", "account": "acct", "label": "", "accessible": "never", "data": ""}]})",
      R"({"items": [{"service": "svc", "account": "acct", "label": "", "accessible": "whenUnlocked", "data": "!!"}]})",
  };
  for (const auto& text : damaged) {
    writeFileAtomically(root_ / FileKeychain::fileName, text, 0600);
    FileKeychain keychain(root_);
    EXPECT_EQ(keychain.copyData("svc", "acct").status, KeychainStatus::itemNotFound) << text;
    EXPECT_EQ(keychain.add(item("svc", "acct", {42})), KeychainStatus::success) << text;
    EXPECT_EQ(FileKeychain(root_).copyData("svc", "acct").data, (std::vector<std::uint8_t>{42})) << text;
  }
}

TEST_F(FileKeychainTest, AnUnwritableFolderAnswersIoAndLeavesNothingBehind) {
  // A plain file where the folder should be stops even a privileged user from writing there.
  std::ofstream(root_ / "blocked") << "x";
  FileKeychain keychain(root_ / "blocked" / "Ambrix Helper");
  EXPECT_EQ(keychain.add(item("svc", "acct", {1})), KeychainStatus::io);
  EXPECT_EQ(keychain.copyData("svc", "acct").status, KeychainStatus::itemNotFound);
  EXPECT_EQ(keychain.add(item("", "acct", {1})), KeychainStatus::param);
}

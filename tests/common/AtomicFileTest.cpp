/*
 * Exercises writing, checked reading and cleanup of leftovers on real files in the temporary
 * directory, since modes, links, FIFOs and owners only show their effect there. The fixture gives
 * a test an empty folder, in which file() plants files with an exact mode. The tables then pass
 * each path and its ReadRules to readFileChecked and compare the outcome, reason and bytes. Where
 * only the content matters, readFile is used, whose empty optional stands for anything not read.
 */
#include "common/AtomicFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

using namespace ambrix;
namespace fs = std::filesystem;

namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name together keep parallel runs and neighbouring tests out of
    // each other's folder.
    root_ = fs::temp_directory_path() / ("ambrix-read-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run may have left a folder under a process ID that is now in use again.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The mode is set after writing because a file is created under the umask: with 022, a wanted
  // 0666 would come out as 0644. It also lets a 0400 file be filled first.
  fs::path file(const std::string& name, const std::string& text, mode_t mode = 0600) {
    fs::path path = root_ / name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
  // type bits.
  static mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
  static void age(const fs::path& path, std::chrono::seconds by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
  }

  fs::path root_;
};

}  // namespace

TEST(AtomicFile, WritesWholeFilesWithTheirModeAndLeavesNoTemporaries) {
  auto folder = std::filesystem::temp_directory_path() / ("ambrix-atomic-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto file = folder / "secret";
  writeFileAtomically(file, "first", 0600);
  writeFileAtomically(file, "second", 0600);
  EXPECT_EQ(readFile(file), "second");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry is the file itself, so neither write left a temporary beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  // The parent folder is not created on demand; the write throws instead.
  EXPECT_THROW(writeFileAtomically(folder / "missing" / "x", "y"), std::system_error);
  EXPECT_FALSE(readFile(folder / "missing" / "x").has_value());
  std::filesystem::remove_all(folder);
}

TEST_F(AtomicFileTest, WhatStandsInPlaceOfOurFileIsRefusedWithoutWaitingOrReadingOn) {
  const fs::path fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = root_ / "zero", linked = root_ / "linked", folder = root_ / "folder";
  fs::create_symlink("/dev/zero", zero);
  fs::create_symlink(file("target", "fine"), linked);
  fs::create_directory(folder);

  struct Case {
    fs::path path;
    ReadRules rules;
    FileRead::Outcome outcome;
    const char* reason;
  };
  // The same link to a device appears twice: refused as a link by default, and as not a regular
  // file once links are followed. The big file is one byte over its limit, 101 against 100.
  const Case cases[] = {
      {fifo, {}, FileRead::Outcome::refused, "is not a regular file"},  // used to wait for a writer
      {zero, {}, FileRead::Outcome::refused, "is a symbolic link"},     // used to read until memory ran out
      {zero, {.followLinks = true}, FileRead::Outcome::refused, "is not a regular file"},
      {linked, {}, FileRead::Outcome::refused, "is a symbolic link"},
      {folder, {}, FileRead::Outcome::refused, "is not a regular file"},
      {root_ / "missing", {}, FileRead::Outcome::missing, ""},
      {file("big", std::string(101, 'x')), {.maxBytes = 100}, FileRead::Outcome::failed, "is larger than 100 bytes"},
      // A file whose size says nothing is held to the limit as it is read.
      {"/proc/self/maps", {.maxBytes = 100, .followLinks = true}, FileRead::Outcome::failed,
       "is larger than 100 bytes"},
  };
  for (const auto& c : cases) {
    FileRead read = readFileChecked(c.path, c.rules);
    EXPECT_EQ(read.outcome, c.outcome) << c.path;
    EXPECT_EQ(read.reason, c.reason) << c.path;
    // A read stopped at the limit hands over no partial content.
    EXPECT_TRUE(read.bytes.empty()) << c.path;
    EXPECT_FALSE(readFile(c.path, c.rules).has_value()) << c.path;
  }
  EXPECT_EQ(readFile(linked, {.followLinks = true}), "fine");
  // The limit is inclusive: 100 bytes pass where 101 failed above.
  EXPECT_EQ(readFile(file("exact", std::string(100, 'y')), {.maxBytes = 100}), std::string(100, 'y'));
  // An empty file gives an empty string, which differs from the empty optional of a failed read.
  EXPECT_EQ(readFile(file("empty", "")), "");
}

TEST_F(AtomicFileTest, ASecretMustBeOursAndClosedToWritersAndIsNarrowedWhenOthersMayRead) {
  struct Case {
    mode_t mode;
    FileRead::Outcome outcome;
    const char* reason;
    mode_t after;
  };
  // Read bits for others are repaired, write bits are not: 0644 is read and becomes 0600, while
  // 0620 is refused and stays 0620. A 0400 file keeps its mode and does not gain owner write.
  const Case cases[] = {
      {0600, FileRead::Outcome::read, "", 0600},
      {0400, FileRead::Outcome::read, "", 0400},
      {0644, FileRead::Outcome::read, "", 0600},
      {0640, FileRead::Outcome::read, "", 0600},
      {0666, FileRead::Outcome::refused, "can be written by other users (mode 0666)", 0666},
      {0620, FileRead::Outcome::refused, "can be written by other users (mode 0620)", 0620},
      {0602, FileRead::Outcome::refused, "can be written by other users (mode 0602)", 0602},
  };
  for (const auto& c : cases) {
    const fs::path path = file("secret", "key", c.mode);
    FileRead read = readFileChecked(path, {.secret = true});
    EXPECT_EQ(read.outcome, c.outcome) << std::oct << c.mode;
    EXPECT_EQ(read.reason, c.reason) << std::oct << c.mode;
    EXPECT_EQ(read.bytes, c.outcome == FileRead::Outcome::read ? "key" : "") << std::oct << c.mode;
    EXPECT_EQ(read.tightened, c.after != c.mode) << std::oct << c.mode;
    EXPECT_EQ(modeOf(path), c.after) << std::oct << c.mode;
    // The next case reuses the name, and without root a 0400 file could not be opened again for
    // writing.
    fs::remove(path);
  }
  // Without the secret rule the mode is nobody's business.
  EXPECT_EQ(readFile(file("open", "text", 0666)), "text");
  EXPECT_EQ(modeOf(root_ / "open"), 0666u);
}

TEST_F(AtomicFileTest, ASecretOwnedBySomeoneElseIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  const fs::path path = file("theirs", "key", 0600);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  FileRead read = readFileChecked(path, {.secret = true});
  EXPECT_EQ(read.outcome, FileRead::Outcome::refused);
  EXPECT_EQ(read.reason, "is owned by another user");
  // Ownership counts only under the secret rule; root can read the file either way.
  EXPECT_EQ(readFile(path), "key");
}

TEST_F(AtomicFileTest, OnlyOldTemporariesOfTheFilesOwnWritesAreRemoved) {
  const fs::path target = file("moved-windows.json", "[]");
  const fs::path stale = file(".moved-windows.json.Ab12Z9", "old"), young = file(".moved-windows.json.Cd34Y8", "now");
  // The last two have a fitting name but are a folder and a link, so only their kind can save
  // them. They are just paths here and are created below.
  const fs::path keep[] = {
      file(".other.json.Ab12Z9", "x"),          // another file's
      file(".moved-windows.json.Ab12Z", "x"),   // not six letters
      file(".moved-windows.json.Ab12Z9x", "x"),
      file(".moved-windows.json.Ab-2Z9", "x"),
      file("moved-windows.json.Ab12Z9", "x"),   // no leading dot
      root_ / ".moved-windows.json.Fo1der",
      root_ / ".moved-windows.json.L1nked",
  };
  fs::create_directory(keep[5]);
  fs::create_symlink(target, keep[6]);
  // Setting the time follows links, so ageing the link would change the target instead.
  for (const auto& path : keep)
    if (!fs::is_symlink(path)) age(path, std::chrono::hours(1));
  age(stale, std::chrono::hours(1));
  age(target, std::chrono::hours(1));

  EXPECT_EQ(removeLeftoverTemporaries(target), 1);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(young));  // may be a write under way
  EXPECT_TRUE(fs::exists(target));
  // symlink_status looks at the link itself, where a plain exists would answer for its target.
  for (const auto& path : keep) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  // With no minimum age the young file goes too, and the count of 1 shows that nothing else
  // matched.
  EXPECT_EQ(removeLeftoverTemporaries(target, std::chrono::seconds(0)), 1);
  EXPECT_FALSE(fs::exists(young));
  EXPECT_EQ(removeLeftoverTemporaries(root_ / "missing" / "x.json"), 0);
}

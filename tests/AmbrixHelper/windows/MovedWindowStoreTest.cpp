/*
 * Checks how moved-window records are turned into JSON text and back, and how a store keeps that
 * list in a file. The MovedWindowFile cases work on strings alone and touch no disk. The
 * MovedWindowStoreTest cases give a store a path inside a folder of their own, then look at what
 * load() returns, what lies on disk and what reached the log. Decoding is all or nothing, and the
 * store turns a file it cannot decode into an empty list, so a later save can replace it.
 */
#include "AmbrixHelper/windows/MovedWindowStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

#include "common/AtomicFile.hpp"

using namespace ambrix;
namespace fs = std::filesystem;

namespace {

const Uuid session = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");

MovedWindow plainWindow() { return {4711, 812, "App", Rect(120, 64, 1280, 800), 3, true, std::nullopt}; }
// Holds the values that are easy to lose on the way through JSON: a negative pid, text beyond
// ASCII, fractional and negative coordinates, fit switched off and a session.
MovedWindow sessionWindow() { return {12, -1, "Mäil “Beta”", Rect(-10.5, 0.25, 300, 200.75), 4, false, session}; }

class MovedWindowStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test runs that go on at the same time out of
    // each other's folders.
    root_ = fs::temp_directory_path() / ("moved-windows-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run skips TearDown, and process ids are reused, so a folder of this name may still
    // hold old files.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  RecordingLog log_;
};

}  // namespace

TEST(MovedWindowFile, IsACompactArrayWithKeysInFieldOrder) {
  // Whole numbers are written without a decimal part, a missing session drops its key instead of
  // writing null, and the UUID comes out in upper case although it was parsed from lower case.
  EXPECT_EQ(encodeMovedWindows({plainWindow(), sessionWindow()}),
            R"([{"windowID":4711,"pid":812,"appName":"App","originalFrame":[[120,64],[1280,800]],"displayID":3,"fit":true},)"
            R"({"windowID":12,"pid":-1,"appName":"Mäil “Beta”","originalFrame":[[-10.5,0.25],[300,200.75]],"displayID":4,)"
            R"("fit":false,"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}])");
}

TEST(MovedWindowFile, DecodesWhatItWritesAndIgnoresUnknownKeys) {
  std::vector<MovedWindow> windows = {plainWindow(), sessionWindow()};
  EXPECT_EQ(decodeMovedWindows(encodeMovedWindows(windows)), windows);
  EXPECT_EQ(decodeMovedWindows("[]"), std::vector<MovedWindow>{});
  // The same record as plainWindow() in another key order, with an unknown key, whole numbers
  // written as 64.0 and 4711.0, and a null session, which reads as no session.
  auto extra = decodeMovedWindows(
      R"([{"fit":true,"displayID":3,"extra":[1],"originalFrame":[[120,64.0],[1280,800]],"appName":"App","pid":812,)"
      R"("windowID":4711.0,"sessionID":null}])");
  EXPECT_EQ(extra, std::vector<MovedWindow>{plainWindow()});
}

TEST(MovedWindowFile, OneFaultyElementSpoilsTheWholeFile) {
  const std::string good = R"({"windowID":1,"pid":2,"appName":"A","originalFrame":[[0,0],[10,10]],"displayID":3,"fit":true})";
  // Puts a sound element in front of the altered one, so an empty result shows that the sound one
  // is not handed back either. The text to replace must occur in the good element, otherwise
  // replace() throws.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string element = good;
    element.replace(element.find(from), from.size(), to);
    return "[" + good + "," + element + "]";
  };
  const std::string faulty[] = {
      with(R"(,"fit":true)", ""),  // no fit
      with(R"("windowID":1,)", ""),
      with(R"("pid":2,)", ""),
      with(R"("appName":"A",)", ""),
      with(R"("originalFrame":[[0,0],[10,10]],)", ""),
      with(R"(,"displayID":3)", ""),
      with(R"("fit":true)", R"("fit":1)"),
      with(R"("windowID":1)", R"("windowID":-1)"),
      with(R"("windowID":1)", R"("windowID":4294967296)"),
      with(R"("windowID":1)", R"("windowID":1.5)"),
      with(R"("pid":2)", R"("pid":2147483648)"),
      with(R"("appName":"A")", R"("appName":null)"),
      with(R"([[0,0],[10,10]])", R"([[0,0],[10]])"),
      with(R"([[0,0],[10,10]])", R"([0,0,10,10])"),
      with(R"([[0,0],[10,10]])", R"([[0,"0"],[10,10]])"),
      with(R"("fit":true)", R"("fit":true,"sessionID":"not-a-uuid")"),
      with(R"("fit":true)", R"("fit":true,"sessionID":7)"),
      // Frames no window had: they would put it off every screen.
      with(R"([[0,0],[10,10]])", R"([[1e308,0],[10,10]])"),
      with(R"([[0,0],[10,10]])", R"([[0,-1000001],[10,10]])"),
      with(R"([[0,0],[10,10]])", R"([[0,0],[-5,10]])"),
      with(R"([[0,0],[10,10]])", R"([[0,0],[10,1e7]])"),
      "{}",
      "[" + good + ",",
      "",
  };
  for (const auto& text : faulty) EXPECT_FALSE(decodeMovedWindows(text).has_value()) << text;
}

TEST_F(MovedWindowStoreTest, SavesLoadsAndRemovesTheFileWhenTheListEmpties) {
  MovedWindowStore store(FixedApplicationSupport(root_ / "state"), log_);
  EXPECT_EQ(store.url(), root_ / "state" / "moved-windows.json");
  EXPECT_TRUE(store.load().empty());

  std::vector<MovedWindow> windows = {plainWindow(), sessionWindow()};
  store.save(windows);
  // A second store on the same path has to read the file, so this cannot pass on something the
  // first store kept in memory.
  EXPECT_EQ(MovedWindowStore(store.url(), log_).load(), windows);
  EXPECT_EQ(fs::status(root_ / "state").permissions(), fs::perms(0700));

  // An empty list is stored as no file at all, which load() reads as empty, as it did before the
  // first save.
  store.save({});
  EXPECT_FALSE(fs::exists(store.url()));
  store.save({});  // nothing to remove is not a failure
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(MovedWindowStoreTest, ADamagedFileReadsAsEmptyAndIsReplacedAtTheNextSave) {
  MovedWindowStore store(root_ / "moved-windows.json", log_);
  // Valid JSON, but the element lacks "fit", so the whole list is refused.
  writeFileAtomically(store.url(), R"([{"windowID":1,"pid":2,"appName":"A","originalFrame":[[0,0],[1,1]],"displayID":3}])");
  EXPECT_TRUE(store.load().empty());
  store.save({plainWindow()});
  EXPECT_EQ(store.load(), std::vector<MovedWindow>{plainWindow()});
}

TEST_F(MovedWindowStoreTest, AFailedSaveIsLoggedAndTheNextSaveWritesTheWholeList) {
  std::ofstream(root_ / "blocked") << "in the way";  // a file where the folder should be
  MovedWindowStore store(root_ / "blocked" / "moved-windows.json", log_);
  std::vector<MovedWindow> windows = {plainWindow()};
  store.save(windows);
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_TRUE(log_.lines()[0].starts_with("Ambrix Helper: could not save moved windows: ")) << log_.lines()[0];
  // The line must be longer than its prefix, so that the cause of the failure is in the log too.
  EXPECT_GT(log_.lines()[0].size(), std::string("Ambrix Helper: could not save moved windows: ").size());

  fs::remove(root_ / "blocked");
  windows.push_back(sessionWindow());
  // The list passed in is complete, so this one save also makes up for the record that the failed
  // save lost.
  store.save(windows);
  EXPECT_EQ(store.load(), windows);
  EXPECT_EQ(log_.lines().size(), 1u);
}

TEST_F(MovedWindowStoreTest, AFrameThatIsNotANumberDoesNotSpoilTheOtherRecords) {
  MovedWindowStore store(root_ / "moved-windows.json", log_);
  MovedWindow odd = plainWindow();
  odd.windowID = 99;
  // JSON has no form for NaN or infinity. Those two numbers come back as 0 while 5 and 6 survive;
  // otherwise this one record would make the file undecodable and lose the other as well.
  odd.originalFrame = Rect(std::numeric_limits<double>::quiet_NaN(), 5, std::numeric_limits<double>::infinity(), 6);
  store.save({odd, sessionWindow()});
  auto loaded = store.load();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].originalFrame, Rect(0, 5, 0, 6));
  EXPECT_EQ(loaded[1], sessionWindow());
}

TEST(MovedWindowFile, FramesAnywhereOnAnArrangementOfScreensRead) {
  // One million points either way is still accepted, while -1000001 is refused in the faulty list
  // above.
  const std::string element = R"({"windowID":1,"pid":2,"appName":"A","originalFrame":[[-1000000,999999.5],[1000000,0.5]],"displayID":3,"fit":true})";
  auto read = decodeMovedWindows("[" + element + "]");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->at(0).originalFrame, Rect(-1000000, 999999.5, 1000000, 0.5));
}

TEST_F(MovedWindowStoreTest, LoadingClearsLeftoversOfInterruptedSavesAndNeverWaitsOnAFifo) {
  MovedWindowStore store(root_ / "moved-windows.json", log_);
  const fs::path leftover = root_ / ".moved-windows.json.Xy12Ab", other = root_ / ".window-layouts.json.Xy12Ab";
  std::ofstream(leftover) << "[]";
  std::ofstream(other) << "{}";
  // Backdated by five minutes, so that neither file looks like a save still in progress.
  for (const auto& path : {leftover, other})
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  // Opening a FIFO for reading normally blocks until a writer comes. None does here, so a load
  // that waited would hang the test.
  ASSERT_EQ(::mkfifo(store.url().c_str(), 0600), 0);
  EXPECT_TRUE(store.load().empty());
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(other));  // another store's, cleared when that one loads
  store.save({plainWindow()});     // the FIFO is replaced by a sound file
  EXPECT_EQ(store.load(), std::vector<MovedWindow>{plainWindow()});
}

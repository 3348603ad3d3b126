/*
 * Checks the memory of window layouts from its arithmetic up to the disk: frames become fractions
 * of a usable area and back, books become JSON and back, and a store ties these together. A store
 * is loaded from a path, changed through remember(), rememberWindow() or forget(), and mostly
 * judged by loading the same path a second time. The fixture gives each test its own folder, a
 * recording log and a clock that moves only when the test moves it. The book in memory keeps
 * fractions of a second that the file drops, so whole-book comparisons between the two go through
 * asSaved().
 */
#include "AmbrixHelper/windows/LayoutStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

#include "common/AtomicFile.hpp"

using namespace ambrix;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// For literals that are known to parse: the result is dereferenced without a check.
system_clock::time_point at(std::string_view text) { return *parseInternetDateTime(text); }

RememberedLayout entry(std::string bundleID, std::string appName, DisplayShape shape,
                       RelativeFrame frame = {0, 0, 0.5, 0.5},
                       system_clock::time_point updated = at("2025-03-14T09:26:53Z")) {
  return {std::move(bundleID), std::move(appName), shape, frame, updated};
}

// The book as the file keeps it: dates in whole seconds.
LayoutBook asSaved(LayoutBook book) {
  // floor goes towards the past before 1970 too, which matches how internetDateTime() writes such
  // dates.
  for (auto& entry : book.entries) entry.updated = floor<seconds>(entry.updated);
  return book;
}

class LayoutStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("layouts-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  LayoutStore load(fs::path url) {
    // The clock reads now_ at each call, so moving now_ also affects stores that are already
    // loaded.
    return LayoutStore::load(std::move(url), log_, [this] { return now_; });
  }

  fs::path root_;
  RecordingLog log_;
  // The extra quarter second makes it visible whether a date came from memory or from the file.
  system_clock::time_point now_ = at("2025-03-14T09:26:53Z") + milliseconds(250);
};

}  // namespace

TEST(DisplayShape, RoundsHalvesAwayFromZero) {
  EXPECT_EQ(DisplayShape::of({1194.5, 833.49}), (DisplayShape{1195, 833}));
  EXPECT_EQ(DisplayShape::of({-0.5, 1366}), (DisplayShape{-1, 1366}));
  // Converting NaN or 1e300 straight to an integer is undefined in C++, so of() has to deal with
  // them first. Only the width's zero is laid down here; the height is left open.
  EXPECT_EQ(DisplayShape::of({std::numeric_limits<double>::quiet_NaN(), 1e300}).width, 0);
}

TEST(RelativeFrame, ArithmeticTable) {
  const Rect usable(100, 50, 1000, 500);
  struct Case {
    Rect frame;
    RelativeFrame expected;
  };
  // Offsets are taken from the area's origin: (350 − 100) / 1000 = 0.25 and (175 − 50) / 500 =
  // 0.25. In the third case the size of 400 × 100 is kept and the origin gives way: x may be at
  // most 1000 − 400 = 600 into the area, y at most 500 − 100 = 400, hence 0.6 and 0.8.
  const Case cases[] = {
      {Rect(350, 175, 500, 250), {0.25, 0.25, 0.5, 0.5}},
      {Rect(0, 0, 3000, 900), {0, 0, 1, 1}},              // larger than the area
      {Rect(900, 500, 400, 100), {0.6, 0.8, 0.4, 0.2}},    // pulled back inside
      {Rect(300, 100, -20, 100), {0.2, 0.1, 0, 0.2}},      // a negative size counts as none
  };
  for (const auto& c : cases) {
    RelativeFrame r = relativeFrame(c.frame, usable);
    EXPECT_NEAR(r.x, c.expected.x, 1e-12);
    EXPECT_NEAR(r.y, c.expected.y, 1e-12);
    EXPECT_NEAR(r.width, c.expected.width, 1e-12);
    EXPECT_NEAR(r.height, c.expected.height, 1e-12);
  }
  // An area without width offers nothing to divide by, so the result is the whole area.
  EXPECT_EQ(relativeFrame(Rect(1, 2, 3, 4), Rect(0, 0, 0, 500)), (RelativeFrame{0, 0, 1, 1}));
  // The last y at which a height of 100 still fits is 50 + 500 − 100 = 450. The next line has a
  // width of 2000, which fits nowhere, so the left edge wins.
  EXPECT_EQ(clampedOrigin({200, 100}, {-50, 480}, usable), (Point{100, 450}));
  EXPECT_EQ(clampedOrigin({2000, 100}, {500, 0}, usable), (Point{100, 50}));
}

TEST(RelativeFrame, TargetFramesKeepAMinimumSizeInsideTheArea) {
  struct Case {
    RelativeFrame relative;
    Rect usable;
    Rect expected;
  };
  // The second case starts at x = 119.4 and its width of 59.7 grows to 200, so it spans 119.4 to
  // 319.4; rounding outwards gives 119 to 320, a width of 201. In the third, the grown width moves
  // x from 900 back to 1000 − 200 = 800. In the fourth, a negative fraction counts by its
  // magnitude, −0.5 of 1000 giving 500, whereas relativeFrame() treats a negative size as none.
  const Case cases[] = {
      {{0.25, 0.25, 0.5, 0.5}, Rect(100, 50, 1000, 500), Rect(350, 175, 500, 250)},
      {{0.1, 0.1, 0.05, 0.05}, Rect(0, 25, 1194, 809), Rect(119, 105, 201, 151)},  // 200 × 150 at least
      {{0.9, 0.9, 0.05, 0.05}, Rect(0, 0, 1000, 500), Rect(800, 350, 200, 150)},   // clamped after growing
      {{0, 0, -0.5, -0.5}, Rect(0, 0, 1000, 500), Rect(0, 0, 500, 250)},
      {{0, 0, 0.1, 0.1}, Rect(0, 0, 150, 100), Rect(0, 0, 150, 100)},               // area smaller than minimum
      {{0.1, 0.1, 0.3, 0.3}, Rect(0.5, 0.25, 1000, 600), Rect(100, 60, 301, 181)},  // edges rounded outwards
  };
  for (const auto& c : cases) EXPECT_EQ(targetFrame(c.relative, c.usable), c.expected) << c.expected.origin.x;
}

TEST(InternetDateTime, WritesWholeSecondsInUtcAndReadsOffsets) {
  // Fractions are cut off, not rounded: 999 ms do not carry into the next second. Before 1970 this
  // still means the earlier second, so 1 ms before the epoch is 23:59:59.
  EXPECT_EQ(internetDateTime(at("2025-03-14T09:26:53Z") + milliseconds(999)), "2025-03-14T09:26:53Z");
  EXPECT_EQ(internetDateTime(system_clock::time_point{} - milliseconds(1)), "1969-12-31T23:59:59Z");
  // The offset is subtracted to reach UTC: 10:56:53 less 1:30 is 09:26:53. With −10:00 below, ten
  // hours are added and the date moves on a day.
  EXPECT_EQ(at("2025-03-14T10:56:53+01:30"), at("2025-03-14T09:26:53Z"));
  EXPECT_EQ(at("2025-03-13T23:00:00-10:00"), at("2025-03-14T09:00:00Z"));
  // Only one exact form is read. Each text breaks it in one place, such as a missing zone, a
  // fraction, an offset without its colon or a lower-case z; 2025-02-30 has the right form but is
  // no real day.
  for (const char* bad : {"2025-03-14T09:26:53", "2025-03-14T09:26:53.5Z", "2025-02-30T09:26:53Z",
                          "2025-03-14 09:26:53Z", "2025-03-14T24:00:00Z", "2025-3-14T09:26:53Z", "",
                          "2025-03-14T09:26:53+0100", "2025-03-14T09:26:53z"})
    EXPECT_FALSE(parseInternetDateTime(bad).has_value()) << bad;
}

TEST(LayoutBookFile, IsPrettyPrintedWithSortedKeys) {
  LayoutBook book{{entry("com.apple.Safari", "Safari", {1194, 834}, {0.25, 0, 0.5, 1})}};
  // Compared to the last character: keys in alphabetical order, two spaces of indent, whole
  // numbers without a decimal point and a newline at the end.
  EXPECT_EQ(encodeLayoutBook(book), R"({
  "entries": [
    {
      "appName": "Safari",
      "bundleID": "com.apple.Safari",
      "frame": {
        "height": 1,
        "width": 0.5,
        "x": 0.25,
        "y": 0
      },
      "shape": {
        "height": 834,
        "width": 1194
      },
      "updated": "2025-03-14T09:26:53Z"
    }
  ]
}
)");
  EXPECT_EQ(decodeLayoutBook(encodeLayoutBook(book)), book);
}

TEST(LayoutBookFile, EveryKeyIsRequiredAndOthersAreIgnored) {
  const std::string good =
      R"({"appName":"A","bundleID":"b","frame":{"height":1,"width":1,"x":0,"y":0},"shape":{"height":2,"width":3},"updated":"2025-03-14T09:26:53Z")";
  // Replaces the first match of from in the good element. The text must occur there, since
  // replace() throws when find() returns npos. The frame uses 0 and 1 and the shape 2 and 3, so a
  // pattern such as "width":3 hits the intended object.
  auto book = [&](const std::string& from, const std::string& to) {
    std::string element = good;
    element.replace(element.find(from), from.size(), to);
    return R"({"entries":[)" + element + "}]}";
  };
  auto read = decodeLayoutBook(book(R"("appName":"A")", R"("appName":"A","colour":"red")"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->entries, std::vector<RememberedLayout>{entry("b", "A", {3, 2}, {0, 0, 1, 1})});
  // A whole number written as 3.0 passes as an integer, while 3.5 is among the faulty texts below.
  EXPECT_TRUE(decodeLayoutBook(book(R"("width":3)", R"("width":3.0)")).has_value());
  EXPECT_EQ(decodeLayoutBook(R"({"entries":[],"version":2})"), LayoutBook{});

  // One fault makes the whole text unreadable; decoding does not return a book without the bad
  // entry. Apart from the last three, which are wrong in their outer structure, each text spoils
  // one key or value of the good element.
  const std::string faulty[] = {
      book(R"("appName":"A",)", ""),
      book(R"("bundleID":"b",)", ""),
      book(R"(,"updated":"2025-03-14T09:26:53Z")", ""),
      book(R"("x":0,)", ""),
      book(R"("height":2,)", ""),
      book(R"("width":3)", R"("width":3.5)"),
      book(R"("x":0)", R"("x":"0")"),
      book(R"("2025-03-14T09:26:53Z")", R"("yesterday")"),
      book(R"("frame":{"height":1,"width":1,"x":0,"y":0})", R"("frame":[0,0,1,1])"),
      // Values layout memory never makes: fractions outside the area, shapes no display has.
      book(R"("x":0)", R"("x":1e308)"),
      book(R"("y":0)", R"("y":-0.5)"),
      book(R"("width":1,)", R"("width":-5,)"),
      book(R"("height":1,)", R"("height":1.01,)"),
      book(R"("width":3)", R"("width":0)"),
      book(R"("height":2,)", R"("height":-834,)"),
      book(R"("width":3)", R"("width":10000000)"),
      R"({"entries":{}})",
      "[]",
      "{",
  };
  for (const auto& text : faulty) EXPECT_FALSE(decodeLayoutBook(text).has_value()) << text;
}

TEST(LayoutBook, LookupPrefersTheExactShapeThenTheClosestOfTheSameOrientation) {
  // The order of the entries matters: it settles ties, and it puts near matches ahead of the exact
  // one for 1366 × 1024.
  LayoutBook book{{
      entry("app", "App", {1194, 834}),
      entry("app", "App", {834, 1194}),
      entry("other", "Other", {1366, 1024}),
      entry("app", "App", {2000, 1000}),
      entry("app", "App", {1366, 1024}),
      entry("wide", "Wide", {1194, 834}),
      entry("tie", "Tie", {1000, 800}),
      entry("tie", "Tie", {1400, 800}),
  }};
  struct Case {
    const char* bundleID;
    DisplayShape shape;
    std::optional<DisplayShape> found;
  };
  // Closeness is the difference between the ratios of width to height. For 1600 × 1000, ratio 1.6,
  // the wide entries of "app" have about 1.43, 2.0 and 1.33, so 1194 × 834 wins. The ratios of
  // "tie" are exact in binary, so both differences are exactly 0.25.
  const Case cases[] = {
      {"app", {1366, 1024}, DisplayShape{1366, 1024}},  // exact, even though a near one comes first
      {"app", {1600, 1000}, DisplayShape{1194, 834}},
      {"app", {1024, 1366}, DisplayShape{834, 1194}},
      {"app", {1000, 1000}, DisplayShape{834, 1194}},  // square counts as upright
      {"wide", {1366, 1024}, DisplayShape{1194, 834}},
      {"wide", {1024, 1366}, std::nullopt},
      {"wide", {900, 900}, std::nullopt},
      {"tie", {1200, 800}, DisplayShape{1000, 800}},  // ratios 1.25 and 1.75 for 1.5: the earlier wins
      {"unknown", {1194, 834}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = book.lookup(c.bundleID, c.shape);
    EXPECT_EQ(found ? std::optional(found->shape) : std::nullopt, c.found)
        << c.bundleID << " " << c.shape.width << "×" << c.shape.height;
  }
  // A display with no height is wide with ratio 1: the widest entry closest to square wins.
  EXPECT_EQ(book.lookup("app", {500, 0})->shape, (DisplayShape{1366, 1024}));
}

TEST(LayoutBook, SummariesNameEachAppByItsLatestEntryInCollationOrder) {
  const auto t0 = at("2025-01-01T00:00:00Z"), t1 = at("2025-01-02T00:00:00Z");
  // For "d" the date outweighs the position: gamma is newer and names the app although delta comes
  // later in the list.
  LayoutBook book{{
      entry("b", "beta old", {1, 1}, {}, t1),
      entry("b", "Beta", {2, 1}, {}, t1),  // same time: the later entry names it
      entry("c", "Äpfel", {1, 1}, {}, t0),
      entry("a", "apple", {1, 1}, {}, t0),
      entry("d", "gamma", {1, 1}, {}, t1),
      entry("d", "delta", {2, 1}, {}, t0),
  }};
  // Plain byte order would give Beta, apple, gamma, Äpfel. Here case and accents do not separate
  // the letters, and Äpfel precedes apple because f comes before p.
  EXPECT_EQ(book.summaries(),
            (std::vector<RememberedApp>{{"c", "Äpfel"}, {"a", "apple"}, {"b", "Beta"}, {"d", "gamma"}}));
}

TEST_F(LayoutStoreTest, RemembersReplacesAndSavesOnlyRealChanges) {
  const fs::path url = root_ / "state" / LayoutStore::fileName;
  LayoutStore store = load(url);
  EXPECT_TRUE(store.book().entries.empty());

  store.remember("com.example.mail", "Mail", {1194, 834}, {0.1, 0.2, 0.5, 0.5});
  ASSERT_TRUE(fs::exists(url));
  // SetUp makes only root_, so the store created this folder itself, open to its owner alone.
  EXPECT_EQ(fs::status(root_ / "state").permissions(), fs::perms(0700));
  auto saved = load(url).book();
  ASSERT_EQ(saved.entries.size(), 1u);
  EXPECT_EQ(saved.entries[0].updated, at("2025-03-14T09:26:53Z"));  // fractions dropped

  // Within tolerance: neither the book nor the file changes.
  fs::remove(url);
  now_ += hours(1);
  store.remember("com.example.mail", "Mail", {1194, 834}, {0.1019, 0.2, 0.5, 0.5});
  // The file was removed just before, so its absence shows that nothing was saved: 0.1019 is only
  // 0.0019 away from 0.1.
  EXPECT_FALSE(fs::exists(url));
  EXPECT_EQ(store.book().entries[0].updated, at("2025-03-14T09:26:53Z") + milliseconds(250));

  // 0.2 % or more (here 2 points of 1000), or a new name, replaces the entry with a new date.
  store.rememberWindow("com.example.mail", "Mail", {1194, 834}, Rect(102, 200, 500, 500), Rect(0, 0, 1000, 1000));
  // 102 / 1000 = 0.102 is measured against the stored 0.1, since the 0.1019 in between was not
  // kept. Small moves therefore add up until they count.
  ASSERT_TRUE(fs::exists(url));
  EXPECT_EQ(load(url).book().entries[0].frame.x, 0.102);
  EXPECT_EQ(load(url).book().entries[0].updated, at("2025-03-14T10:26:53Z"));
  store.remember("com.example.mail", "Post", {1194, 834}, {0.102, 0.2, 0.5, 0.5});
  EXPECT_EQ(load(url).book().entries.size(), 1u);
  EXPECT_EQ(load(url).book().entries[0].appName, "Post");

  // Another shape is another entry; a frame that is not a number is not remembered.
  store.remember("com.example.mail", "Post", {834, 1194}, {0, 0, 1, 1});
  // Comparisons with NaN come out false and JSON has no number for it, so such a frame has to be
  // turned away before it reaches the book.
  store.remember("com.example.mail", "Post", {100, 100}, {std::numeric_limits<double>::quiet_NaN(), 0, 1, 1});
  EXPECT_EQ(load(url).book(), asSaved(store.book()));
  EXPECT_EQ(store.book().entries.size(), 2u);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(LayoutStoreTest, RememberingAWindowStoresItsPlaceInTheUsableArea) {
  LayoutStore store = load(root_ / LayoutStore::fileName);
  // The width of 5000 is cut to 1194, fraction 1, which leaves 0 as the only x. The top edge at 0
  // lies above the area's 25 and is pulled down to it, fraction 0.
  store.rememberWindow("com.example.big", "Big", {1194, 834}, Rect(-40, 0, 5000, 400), Rect(0, 25, 1194, 809));
  ASSERT_EQ(store.book().entries.size(), 1u);
  const RelativeFrame& frame = store.book().entries[0].frame;
  EXPECT_EQ(frame.x, 0);
  EXPECT_EQ(frame.width, 1);
  EXPECT_EQ(frame.y, 0);
  EXPECT_DOUBLE_EQ(frame.height, 400.0 / 809.0);
}

TEST_F(LayoutStoreTest, ForgetRemovesEveryShapeOfTheAppAndLeavesSavingToTheCaller) {
  const fs::path url = root_ / LayoutStore::fileName;
  LayoutStore store = load(url);
  store.remember("a", "A", {1194, 834}, {0, 0, 1, 1});
  store.remember("a", "A", {834, 1194}, {0, 0, 1, 1});
  store.remember("b", "B", {834, 1194}, {0, 0, 1, 1});
  // The result tells the caller whether anything was removed and so whether a save is due.
  EXPECT_FALSE(store.forget("nobody"));
  EXPECT_TRUE(store.forget("a"));
  EXPECT_EQ(store.book().entries.size(), 1u);
  // forget() changed only the book in memory; the file still holds all three entries until save().
  EXPECT_EQ(load(url).book().entries.size(), 3u);
  store.save();
  EXPECT_EQ(load(url).book(), asSaved(store.book()));
}

TEST_F(LayoutStoreTest, ListsLayoutsWithRunningAndFittingFlags) {
  LayoutStore store = load(root_ / LayoutStore::fileName);
  store.remember("com.b", "Beta", {1194, 834}, {0, 0, 1, 1});
  store.remember("com.a", "alpha", {834, 1194}, {0, 0, 1, 1});
  // Without a display shape each app counts as fitting. For 1366 × 1024 below, alpha has only an
  // upright layout and does not fit, while Beta has a wide one. The running com.z has no layout
  // and is not listed.
  EXPECT_EQ(store.listLayouts({"com.b", "com.z"}, std::nullopt),
            (std::vector<LayoutSummary>{{"com.a", "alpha", false, true}, {"com.b", "Beta", true, true}}));
  EXPECT_EQ(store.listLayouts({}, DisplayShape{1366, 1024}),
            (std::vector<LayoutSummary>{{"com.a", "alpha", false, false}, {"com.b", "Beta", false, true}}));
}

TEST_F(LayoutStoreTest, AnUnreadableFileIsAnEmptyBookAndIsReplacedAtTheNextSave) {
  const fs::path url = root_ / LayoutStore::fileName;
  // Well-formed JSON with required keys missing, so the refusal comes from the rules for entries
  // and not from the JSON syntax.
  writeFileAtomically(url, R"({"entries":[{"appName":"A"}]})");
  LayoutStore store = load(url);
  EXPECT_TRUE(store.book().entries.empty());
  store.remember("a", "A", {1, 1}, {0, 0, 1, 1});
  EXPECT_EQ(load(url).book().entries.size(), 1u);
}

TEST_F(LayoutStoreTest, ALinkOrAFifoInPlaceOfTheFileIsAnEmptyBookAndLeftoversGo) {
  const fs::path url = root_ / LayoutStore::fileName, leftover = root_ / ".window-layouts.json.Q1w2E3";
  std::ofstream(leftover) << "{}";
  // Backdated by five minutes so that it does not look like the temporary file of a save still in
  // progress.
  fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  // Opening a FIFO for reading normally blocks until a writer appears, so load() has to return
  // without waiting for one.
  ASSERT_EQ(::mkfifo(url.c_str(), 0600), 0);
  EXPECT_TRUE(load(url).book().entries.empty());
  EXPECT_FALSE(fs::exists(leftover));
  fs::remove(url);

  const fs::path elsewhere = root_ / "elsewhere.json";
  LayoutStore other = load(elsewhere);
  other.remember("a", "A", {1, 1}, {0, 0, 1, 1});
  fs::create_symlink(elsewhere, url);
  // The link's target is a valid book with one entry, so an empty result shows that the link was
  // not followed.
  EXPECT_TRUE(load(url).book().entries.empty());
}

TEST_F(LayoutStoreTest, AFailedSaveIsLoggedAndTheBookKeepsItsEntries) {
  std::ofstream(root_ / "blocked") << "in the way";  // a file where the folder should be
  LayoutStore store = load(root_ / "blocked" / LayoutStore::fileName);
  store.remember("a", "A", {1, 1}, {0, 0, 1, 1});
  // The failure reaches the log and not the caller: remember() returns normally, and loading from
  // the blocked path added no line of its own.
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_TRUE(log_.lines()[0].starts_with("Ambrix Helper: could not save window layouts: ")) << log_.lines()[0];
  EXPECT_EQ(store.book().entries.size(), 1u);

  fs::remove(root_ / "blocked");
  // With the obstacle gone, a plain save() writes the entry kept in memory, so the earlier failure
  // lost nothing.
  store.save();
  EXPECT_EQ(load(store.url()).book(), asSaved(store.book()));
}

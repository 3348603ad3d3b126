/*
 * Tests how the Mac's speakers are silenced and put back, on simulated audio hardware. Muting
 * records the device's earlier settings in speaker-mute.json, then uses the mute switch or,
 * without a settable one, sets the volumes to zero. Restoring writes the recorded values back and
 * removes the file. A file that outlives its process lets the next one repair the speakers through
 * restoreLeftovers, so much of the testing is about what that file holds and when it must be left
 * alone. The hardware keeps a list of writes, which shows when nothing was touched.
 */
#include "AmbrixHelper/sound/MacSpeakerMute.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "AmbrixHelper/platform/simulated/MemoryUserDefaults.hpp"
#include "AmbrixHelper/platform/simulated/SimulatedAudioHardware.hpp"
#include "common/AtomicFile.hpp"

namespace ambrix {
namespace {

namespace fs = std::filesystem;
namespace C = AudioHardwareConstant;

class MacSpeakerMuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and test name keep parallel runs apart. The inner folder is not created here,
    // so muting has to create it, and the tests that plant files make it themselves.
    folder_ = fs::temp_directory_path() /
              ("ambrix-mute-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
              "Ambrix Helper";
    fs::remove_all(folder_.parent_path());
  }
  void TearDown() override { fs::remove_all(folder_.parent_path()); }

  fs::path file() const { return folder_ / "speaker-mute.json"; }
  // A missing file reads as a marker text, which keeps it apart from an empty file. The leftover
  // test needs that difference.
  std::string fileText() const {
    return readFile(file()).value_or("<missing>");
  }
  float volume(AudioObjectID device, std::uint32_t element) {
    return hardware_.device(device)->volumes.at(element).value;
  }
  float muteSwitch(AudioObjectID device) { return hardware_.device(device)->mute->value; }

  fs::path folder_;
  SimulatedAudioHardware hardware_;
  MemoryUserDefaults defaults_;
  RecordingLog log_;
};

// The fixture's folder depends on the test name, so build the support object per test.
#define MAKE_MUTE() \
  FixedApplicationSupport support(folder_); \
  MacSpeakerMute mute(hardware_, defaults_, support, log_)

TEST_F(MacSpeakerMuteTest, MuteSwitchIsUsedAndPutBack) {
  MAKE_MUTE();
  // With a settable switch the volumes are not touched, so the record has an empty list and
  // wasMuted alone says what to restore.
  mute.mute();
  EXPECT_EQ(muteSwitch(73), 1.0f);
  EXPECT_EQ(fileText(), R"({"deviceID":73,"usedMute":true,"wasMuted":false,"volumes":[]})");
  mute.restore();
  EXPECT_EQ(muteSwitch(73), 0.0f);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(mute.saved().has_value());
}

TEST_F(MacSpeakerMuteTest, AlreadyMutedDeviceStaysMuted) {
  auto speakers = SimulatedOutputDevice::speakers(73);
  speakers.mute->value = 1;
  // Takes the place of the default device, which has the same ID.
  hardware_.plugIn(speakers);
  MAKE_MUTE();
  mute.mute();
  // The switch is already where it should be, so nothing is written. The state is still recorded
  // with wasMuted true, which is why the restore leaves the switch at 1.
  EXPECT_TRUE(hardware_.writes().empty());
  ASSERT_TRUE(mute.saved().has_value());
  EXPECT_TRUE(mute.saved()->wasMuted);
  mute.restore();
  EXPECT_EQ(muteSwitch(73), 1.0f);
}

TEST_F(MacSpeakerMuteTest, VolumesAreUsedWithoutAMuteSwitch) {
  hardware_.plugIn(SimulatedOutputDevice::withoutMute(80, 0.5f, 0.25f));
  hardware_.setDefaultOutputDevice(80);
  MAKE_MUTE();
  mute.mute();
  EXPECT_EQ(volume(80, 1), 0.0f);
  EXPECT_EQ(volume(80, 2), 0.0f);
  // The volumes are a flat list of element and value pairs: element 1 at 0.5, then element 2 at
  // 0.25.
  EXPECT_EQ(fileText(), R"({"deviceID":80,"usedMute":false,"wasMuted":false,"volumes":[1,0.5,2,0.25]})");
  // A second mute must not overwrite the saved volumes with zeros.
  mute.mute();
  hardware_.setDefaultOutputDevice(73);  // the default changes meanwhile
  // Uses the recorded device ID. Going by the current default would leave device 80 silent and
  // write its volumes to device 73.
  mute.restore();
  EXPECT_EQ(volume(80, 1), 0.5f);
  EXPECT_EQ(volume(80, 2), 0.25f);
}

TEST_F(MacSpeakerMuteTest, OnlySettableControlsAreUsed) {
  // A mute switch that cannot be set counts as none; elements that cannot be set are skipped.
  SimulatedOutputDevice mixed{90, "Display Audio", SimulatedControl{false, 0}, {}};
  // Elements 0 and 2 can be set and element 1 cannot, so 1 must be absent from the record and keep
  // its 0.7.
  mixed.volumes = {{0, {true, 0.8f}}, {1, {false, 0.7f}}, {2, {true, 0.6f}}};
  hardware_.plugIn(mixed);
  hardware_.setDefaultOutputDevice(90);
  MAKE_MUTE();
  mute.mute();
  // The floats are written out as doubles, so 0.8f appears as 0.800000011920929. Read back, that
  // gives exactly the same float, as the equality checks after the restore require.
  EXPECT_EQ(fileText(), R"({"deviceID":90,"usedMute":false,"wasMuted":false,"volumes":[0,0.800000011920929,2,0.6000000238418579]})");
  EXPECT_EQ(volume(90, 0), 0.0f);
  EXPECT_EQ(volume(90, 1), 0.7f);
  EXPECT_EQ(volume(90, 2), 0.0f);
  EXPECT_EQ(muteSwitch(90), 0.0f);
  mute.restore();
  EXPECT_EQ(volume(90, 0), 0.8f);
  EXPECT_EQ(volume(90, 2), 0.6f);

  // Nothing settable at all: the speakers are left alone and nothing is recorded.
  SimulatedOutputDevice fixed{91, "Fixed", SimulatedControl{false, 0}, {{1, {false, 0.5f}}}};
  hardware_.plugIn(fixed);
  hardware_.setDefaultOutputDevice(91);
  // The first half has already written to device 90, so the count is compared and not expected to
  // be zero.
  const auto writesBefore = hardware_.writes().size();
  mute.mute();
  EXPECT_FALSE(mute.saved().has_value());
  EXPECT_EQ(hardware_.writes().size(), writesBefore);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(MacSpeakerMuteTest, NothingChangesWhenTheSettingIsOffOrThereIsNoDevice) {
  {
    // The blocks give each half its own support and mute objects, since MAKE_MUTE declares both by
    // name.
    defaults_.setBool(MacSpeakerMute::settingKey, false);
    MAKE_MUTE();
    mute.mute();
    mute.restore();
  }
  {
    defaults_.setString(MacSpeakerMute::settingKey, "no");  // not a boolean: counts as true
    // Device 0 stands for no output device. The setting counts as true in this block, so the
    // missing device alone must stop the mute.
    hardware_.setDefaultOutputDevice(0);
    MAKE_MUTE();
    mute.mute();
  }
  EXPECT_TRUE(hardware_.writes().empty());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(MacSpeakerMuteTest, FailedWritesAreLoggedAndRemembered) {
  hardware_.plugIn(SimulatedOutputDevice::withoutMute(80, 0.5f, 0.5f));
  hardware_.setDefaultOutputDevice(80);
  hardware_.setWriteStatus(80, AudioHardwareStatus::illegalOperation);
  MAKE_MUTE();
  mute.mute();
  const std::string line = "Ambrix Helper: could not change the Mac's speakers (" +
                           std::to_string(AudioHardwareStatus::illegalOperation) + ")";
  EXPECT_TRUE(log_.contains(line));
  ASSERT_TRUE(mute.saved().has_value());
  // Both volumes are remembered although the device refused the writes, so a later restore still
  // has the old values.
  EXPECT_EQ(mute.saved()->volumes.size(), 2u);
}

TEST_F(MacSpeakerMuteTest, LeftoversOfACrashedRunArePutBack) {
  {
    MAKE_MUTE();
    mute.mute();  // and the process "dies" here without restoring
  }
  ASSERT_EQ(muteSwitch(73), 1.0f);
  // A new object knows nothing of the earlier mute, so what it restores can come just from the
  // file.
  MAKE_MUTE();
  mute.restoreLeftovers();
  EXPECT_EQ(muteSwitch(73), 0.0f);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(log_.contains(
      "Ambrix Helper: restoring the Mac's speakers left silenced by an earlier run"));
  EXPECT_FALSE(mute.saved().has_value());
}

TEST_F(MacSpeakerMuteTest, UndecodableLeftoverFileStaysInPlace) {
  fs::create_directories(folder_);
  // In order: no text, the wrong kind of JSON, a missing key, a negative device ID, an element
  // without its value, and volumes outside 0 to 1, with 1.0001 just past the limit. One bad volume
  // rejects the whole record, even beside a good 0.5.
  const std::vector<std::string> damaged = {
      "", "[]", R"({"deviceID":73,"usedMute":true,"wasMuted":false})",
      R"({"deviceID":-1,"usedMute":true,"wasMuted":false,"volumes":[]})",
      R"({"deviceID":73,"usedMute":false,"wasMuted":false,"volumes":[1]})",
      // Volumes no device can take are never written to it.
      R"({"deviceID":73,"usedMute":false,"wasMuted":false,"volumes":[1,1e30]})",
      R"({"deviceID":73,"usedMute":false,"wasMuted":false,"volumes":[1,0.5,2,-5]})",
      R"({"deviceID":73,"usedMute":false,"wasMuted":false,"volumes":[1,1.0001]})"};
  for (const auto& text : damaged) {
    std::ofstream(file()) << text;
    MAKE_MUTE();
    mute.restoreLeftovers();
    // The file must keep its exact text: it is neither deleted nor rewritten when it cannot be
    // decoded.
    EXPECT_EQ(fileText(), text);
  }
  EXPECT_TRUE(hardware_.writes().empty());
}

TEST_F(MacSpeakerMuteTest, AFifoInPlaceOfTheFileIsLeftAloneWithoutWaiting) {
  fs::create_directories(folder_);
  // Opening a FIFO for reading normally blocks until something opens it for writing, so the kind
  // of file has to matter before any read.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  MAKE_MUTE();
  mute.restoreLeftovers();  // would wait for a writer for ever
  EXPECT_TRUE(fs::is_fifo(file()));
  EXPECT_TRUE(hardware_.writes().empty());
}

TEST_F(MacSpeakerMuteTest, TemporariesOfAnInterruptedWriteAreRemovedAtStart) {
  fs::create_directories(folder_);
  const fs::path leftover = folder_ / ".speaker-mute.json.a1B2c3";
  std::ofstream(leftover) << "{}";
  // Dated an hour back so that it counts as abandoned and not as a write still under way. There is
  // no speaker-mute.json here, so the cleanup must not depend on finding one.
  fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::hours(1));
  MAKE_MUTE();
  mute.restoreLeftovers();
  EXPECT_FALSE(fs::exists(leftover));
}

TEST(MacSpeakerMuteCodingTest, KeysMayComeInAnyOrder) {
  const std::string text = R"({"volumes":[2,0.5,1,0.75],"wasMuted":false,"usedMute":false,"deviceID":9})";
  const auto saved = MacSpeakerMute::decode(std::vector<std::uint8_t>(text.begin(), text.end()));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->deviceID, 9u);
  // The pairs arrive as 2, 0.5, 1, 0.75 and become a map from element to volume, so their order in
  // the file does not matter either.
  EXPECT_EQ(saved->volumes, (std::map<std::uint32_t, float>{{1, 0.75f}, {2, 0.5f}}));
}

}  // namespace
}  // namespace ambrix

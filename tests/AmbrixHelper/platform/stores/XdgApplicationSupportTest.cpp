/*
 * Checks which folder is chosen for the helper's state and how private folders are created. The
 * first test only computes paths, while the second works in a real folder named after the process
 * id and reads the modes back with stat.
 */
#include "AmbrixHelper/platform/stores/XdgApplicationSupport.hpp"
#include "common/PrivateFolder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

using namespace ambrix;
namespace fs = std::filesystem;

TEST(XdgApplicationSupport, UsesAnAbsoluteDataHomeElseTheHomeFolder) {
  struct Case {
    std::optional<std::string> dataHome;
    fs::path expected;
  };
  // An empty or relative data home counts as unset and leads to the home folder.
  const Case cases[] = {
      {"/var/data", "/var/data/Ambrix Helper"},
      {std::nullopt, "/home/kim/.local/share/Ambrix Helper"},
      {"", "/home/kim/.local/share/Ambrix Helper"},
      {"relative/data", "/home/kim/.local/share/Ambrix Helper"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(XdgApplicationSupport(c.dataHome, "/home/kim").stateFolder(), c.expected)
        << c.dataHome.value_or("(unset)");
}

TEST(XdgApplicationSupport, CreatePrivateFolderMakesEveryMissingLevel0700) {
  const fs::path root = fs::temp_directory_path() / ("xdg-folder-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  // Set explicitly so that the umask has no say; 0755 differs from 0700, so an unwanted change
  // would show.
  fs::permissions(root, fs::perms(0755));

  // The empty last part adds a trailing slash, which must not count as one more folder level.
  createPrivateFolder(root / "share" / "Ambrix Helper" / "");
  for (const fs::path& made : {root / "share", root / "share" / "Ambrix Helper"}) {
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
  }
  EXPECT_EQ(fs::status(root).permissions(), fs::perms(0755));  // existing folders are left alone
  EXPECT_NO_THROW(createPrivateFolder(root / "share" / "Ambrix Helper"));

  std::ofstream(root / "file") << "x";
  EXPECT_THROW(createPrivateFolder(root / "file"), std::system_error);
  EXPECT_THROW(createPrivateFolder(root / "file" / "below"), std::system_error);
  fs::remove_all(root);
}

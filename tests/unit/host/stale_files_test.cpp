/*
 * Tests remove_stale_temporary_files, which deletes leftover name.tmp-a-b files from the program's
 * own saves, both under the base directory and in the folder holding the launchd plist. It returns
 * how many files it removed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/launchd.hpp"
#include "host/stale_files.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StaleTemporaryFiles, OnlyOldOnesOfOurOwnSavesGo) {
  testing_support::TempHome home;
  const fs::path base = home.base_dir();
  const fs::path agents = brivane::launchd::plist_path().parent_path();
  struct Case {
    fs::path path;
    std::chrono::minutes age;
    bool removed;
  };
  // A file goes only if its name is a known saved file in its own folder followed by .tmp- and it
  // is old enough. At 11 minutes it goes and at 9 it stays, so the age limit lies between the two.
  const Case cases[] = {
      {base / "config" / "guardian.toml.tmp-4242-9f3a", 11min, true},
      {base / "brivane.json.tmp-17-ab", 60min, true},
      {base / "daemon" / "brivane.pid.tmp-1-0", 11min, true},
      {base / "daemon" / "gateway.json.tmp-1-0", 11min, true},
      {base / "daemon" / "brivane-daemon.tmp-9-ff", 11min, true},
      {agents / "dev.brivane.daemon.plist.tmp-3-c", 11min, true},
      {base / "config" / "guardian.toml.tmp-4243-1c", 9min, false},  // a save may be under way
      {base / "config" / "guardian.toml.bak", 60min, false},
      {base / "config" / "notes.tmp-1-a", 60min, false},
      {base / "guardian.toml.tmp-1-a", 60min, false},  // not a file saved in that folder
      {agents / "com.other.agent.plist.tmp-3-c", 60min, false},
      {base / "data" / "ledger.db.tmp-1-a", 60min, false},
  };
  const auto now = std::chrono::system_clock::now();
  for (const auto& c : cases) {
    fs::create_directories(c.path.parent_path());
    std::ofstream(c.path) << "x";
    // Back-dates each file's modification time by its age.
    fs::last_write_time(c.path, fs::file_time_type::clock::now() - c.age);
  }
  int expected = 0;
  for (const auto& c : cases) expected += c.removed ? 1 : 0;
  // Six rows are marked removed, so the call must report six.
  EXPECT_EQ(brivane::remove_stale_temporary_files(now), expected);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(fs::exists(c.path), !c.removed);
  }
}

TEST(StaleTemporaryFiles, NothingThereIsNoError) {
  testing_support::TempHome home;
  // A fresh home has none of the folders, and the call returns zero without throwing.
  EXPECT_EQ(brivane::remove_stale_temporary_files(), 0);
}

}  // namespace

/*
 * Checks the filesystem helpers against hostile or unusual things at a path. open_own_file must
 * replace whatever was planted at a name rather than write through it. read_file must return
 * promptly and accept only a regular file within a byte bound. create_owner_only_dir must tighten
 * real folders to 0700 but leave a linked-to folder alone. Temporary names must be recognised only
 * in their exact shape. Each case runs in its own fresh TempDir.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "guardian_core/util/fs.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// lstat reports on a link itself rather than its target. The 07777 mask drops the file-type bits
// and keeps permission, setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

using testing_support::write_text;

// Uses read_file's default bound.
std::string read(const fs::path& path) { return guardian_core::read_file(path); }

// What may already sit at the name of a file we write; whatever it leads to must stay as it was.
TEST(OpenOwnFile, NeverWritesThroughWhatWasPlantedAtItsName) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& target)> plant;
    int flags;
    std::string expected;  // the file's content after writing "new"
  };
  // For a symbolic link or a hard link, even with O_APPEND, the expected content is just "new".
  // The name must end up as a fresh file of our own, never the shared target.
  const Case cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}, O_TRUNC, "new"},
      {"our own file, appended", [](const fs::path& at, const fs::path&) { write_text(at, "old "); }, O_APPEND, "old new"},
      {"our own file, truncated", [](const fs::path& at, const fs::path&) { write_text(at, "old "); }, O_TRUNC, "new"},
      {"a symbolic link", [](const fs::path& at, const fs::path& t) { fs::create_symlink(t, at); }, O_TRUNC, "new"},
      {"a symbolic link, appended", [](const fs::path& at, const fs::path& t) { fs::create_symlink(t, at); },
       O_APPEND, "new"},
      {"a dangling link", [](const fs::path& at, const fs::path& t) { fs::create_symlink(t.string() + "-x", at); },
       O_TRUNC, "new"},
      {"a hard link", [](const fs::path& at, const fs::path& t) { fs::create_hard_link(t, at); }, O_APPEND, "new"},
      {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, O_TRUNC,
       "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const fs::path target = dir.path / "precious";
    write_text(target, "precious");
    // Set so the mode check below can show that no permission change leaked through a link.
    fs::permissions(target, static_cast<fs::perms>(0644));
    const fs::path at = dir.path / "openclaw.log";
    c.plant(at, target);

    // 0600 is the mode for a newly created file.
    guardian_core::UniqueFd fd = guardian_core::open_own_file(at, c.flags, 0600);
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), "new", 3), 3);
    // Closes the descriptor before the content is read back.
    fd.reset();

    EXPECT_EQ(read(at), c.expected);
    EXPECT_FALSE(fs::is_symlink(at));
    EXPECT_EQ(read(target), "precious");
    EXPECT_EQ(mode_of(target), 0644u);
    // Writing through the dangling link would have created this "-x" file.
    EXPECT_FALSE(fs::exists(target.string() + "-x"));
  }
}

TEST(OpenOwnFile, AFolderAtTheNameIsAnError) {
  testing_support::TempDir dir;
  fs::create_directory(dir.path / "log");
  // The folder must stay in place; it is not removed to make room.
  EXPECT_THROW(guardian_core::open_own_file(dir.path / "log", O_APPEND, 0600), std::exception);
  EXPECT_TRUE(fs::is_directory(dir.path / "log"));
}

// Whatever is at the name, the read ends at once: with the content of a regular file within the bound, or
// with an error saying why not.
TEST(ReadFile, ReadsOnlyARegularFileWithinTheBound) {
  // The error text for bound + 1 shows this bound is 16 MiB, 16777216 bytes.
  const std::size_t bound = guardian_core::kMaxReadBytes;
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& dir)> plant;
    std::size_t max_bytes;
    std::string error;     // empty: read
    std::size_t size = 0;  // bytes read
  };
  // Returns a planter that makes a file of exactly size bytes.
  auto sized = [](std::size_t size) {
    return [size](const fs::path& at, const fs::path&) {
      write_text(at, "");
      fs::resize_file(at, size);  // sparse: costs no disk
    };
  };
  // An empty error means the read must succeed. Error cases keep size at its default 0, since
  // nothing is read. A folder fails with the OS error (21), while FIFOs and devices fail with "not
  // a regular file".
  const Case cases[] = {
      {"a file", [](const fs::path& at, const fs::path&) { write_text(at, "hello"); }, bound, "", 5},
      {"an empty file", [](const fs::path& at, const fs::path&) { write_text(at, ""); }, bound, "", 0},
      {"a link to a file", [](const fs::path& at, const fs::path& d) { write_text(d / "t", "linked");
         fs::create_symlink(d / "t", at); }, bound, "", 6},
      {"a file of the bound exactly", sized(bound), bound, "", bound},
      {"a file one byte past the bound", sized(bound + 1), bound,
       "file is larger than the limit of 16 MiB (16777216 bytes)"},
      {"a file past a small bound", [](const fs::path& at, const fs::path&) { write_text(at, "0123456789"); }, 9,
       "file is larger than the limit of 9 bytes"},
      {"a FIFO without a writer", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       bound, "not a regular file"},
      {"a link to /dev/zero", [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/zero", at); }, bound,
       "not a regular file"},
      {"a link to /dev/urandom", [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/urandom", at); },
       bound, "not a regular file"},
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, bound,
       "Is a directory (os error 21)"},
      {"nothing", [](const fs::path&, const fs::path&) {}, bound, "No such file or directory (os error 2)"},
      {"a dangling link", [](const fs::path& at, const fs::path& d) { fs::create_symlink(d / "gone", at); }, bound,
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const fs::path at = dir.path / "openclaw.json";
    c.plant(at, dir.path);
    // error stays empty on success and bytes stays empty when read_file throws, so both checks
    // work for every case.
    std::string error;
    std::string bytes;
    try {
      bytes = guardian_core::read_file(at, c.max_bytes);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(bytes.size(), c.size);
  }
}

TEST(ReadFile, AFileThatReportsNoSizeIsReadToItsEnd) {
  // /proc files say they are empty and are not.
  EXPECT_NE(guardian_core::read_file("/proc/self/status").find("Name:"), std::string::npos);
}

// The missing parents a and b are created along the way.
TEST(CreateOwnerOnlyDir, MakesOurFolderOwnerOnlyAndLeavesALinkedOneAlone) {
  testing_support::TempDir dir;
  const fs::path fresh = dir.path / "a" / "b" / "Brivane";
  guardian_core::create_owner_only_dir(fresh);
  EXPECT_EQ(mode_of(fresh), 0700u);

  const fs::path old = dir.path / "old";
  fs::create_directory(old);
  fs::permissions(old, static_cast<fs::perms>(0755));
  // An existing 0755 folder is tightened to 0700.
  guardian_core::create_owner_only_dir(old);
  EXPECT_EQ(mode_of(old), 0700u);

  const fs::path chosen = dir.path / "chosen";
  fs::create_directory(chosen);
  fs::permissions(chosen, static_cast<fs::perms>(0755));
  // Reached through a link, the chosen folder must keep its own 0755.
  fs::create_directory_symlink(chosen, dir.path / "link");
  guardian_core::create_owner_only_dir(dir.path / "link");
  EXPECT_EQ(mode_of(chosen), 0755u);
}

TEST(TemporaryNames, AreRecognisedOnlyInTheirOwnShape) {
  // The temporary name sits beside the target, in the same folder.
  const fs::path made = guardian_core::temporary_path_for("/x/guardian.toml");
  EXPECT_EQ(made.parent_path(), fs::path("/x"));
  EXPECT_TRUE(guardian_core::is_temporary_name_for(made.filename().string(), "guardian.toml")) << made;
  struct Case {
    const char* name;
    bool ours;
  };
  // The shape is the exact base name, ".tmp-", digits, "-", then a lowercase tail with no further
  // dash. Rejected: empty parts, non-digits in the number, uppercase, another base name, or an
  // extra suffix before .tmp.
  const Case cases[] = {
      {"guardian.toml.tmp-12-ab09", true},   {"guardian.toml.tmp-12-", false},
      {"guardian.toml.tmp--ab", false},      {"guardian.toml.tmp-1x-ab", false},
      {"guardian.toml.tmp-12-AB", false},    {"guardian.toml.tmp-12-ab-c", false},
      {"guardian.toml", false},              {"other.toml.tmp-12-ab", false},
      {"guardian.toml.bak.tmp-1-a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(guardian_core::is_temporary_name_for(c.name, "guardian.toml"), c.ours);
  }
}

}  // namespace

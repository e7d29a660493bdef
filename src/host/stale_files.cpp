/*
 * Walks four folders where the program saves files atomically and unlinks each entry whose name is
 * a temporary name for one of that folder's saved files, which lstat shows to be a regular file,
 * and which was last modified more than kStaleTemporaryAge before `now`. Each removal is logged
 * and counted. An exception while finding the folders ends the whole pass but still returns the
 * count so far.
 */
#include "host/stale_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "guardian_core/util/fs.hpp"
#include "guardian_core/util/log.hpp"
#include "host/daemon_config.hpp"
#include "host/launchd.hpp"

namespace brivane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStaleFilesTarget = "brivane_daemon";

struct SavedFiles {
  fs::path folder;
  std::vector<std::string> names;
};

// A symbolic link or a name that lstat cannot read is kept, so a link is never followed or
// removed.
bool is_stale_temporary(const fs::path& path, const std::vector<std::string>& names,
                        std::chrono::system_clock::time_point now) {
  std::string file_name = path.filename().string();
  bool ours = false;
  for (const std::string& name : names) ours = ours || guardian_core::is_temporary_name_for(file_name, name);
  if (!ours) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // For example, a file modified 11 minutes before `now` gives 660 s > 600 s and is stale; one
  // exactly 10 minutes old is kept.
  auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  return now - changed > kStaleTemporaryAge;
}

}  // namespace

int remove_stale_temporary_files(std::chrono::system_clock::time_point now) {
  int removed = 0;
  try {
    const fs::path base = base_dir();
    const fs::path plist = launchd::plist_path();
    const SavedFiles places[] = {
        {base, {"brivane.json"}},
        {base / "config", {"guardian.toml"}},
        {daemon_dir(), {"brivane.pid", "gateway.json", "brivane-daemon"}},
        {plist.parent_path(), {plist.filename().string()}},
    };
    for (const auto& place : places) {
      std::error_code ec;
      // The error_code form ends the loop for a missing or unreadable folder and moves on to the
      // next place instead of throwing.
      for (fs::directory_iterator it(place.folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_stale_temporary(it->path(), place.names, now)) continue;
        // A failed unlink is skipped and not counted.
        if (::unlink(it->path().c_str()) == 0) {
          ++removed;
          LOG_INFO(kStaleFilesTarget, "Removed a stale temporary file", {"path", it->path()});
        }
      }
    }
  } catch (const std::exception&) {
    // No home directory: there is nothing of ours to tidy.
  }
  return removed;
}

}  // namespace brivane

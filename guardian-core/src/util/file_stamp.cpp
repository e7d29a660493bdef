/*
 * Takes a snapshot of a file's device, inode, size and modification and change times, so two
 * readings can show whether it was replaced or altered.
 */
#include "guardian_core/util/file_stamp.hpp"

#include <sys/stat.h>

#include <ctime>

namespace guardian_core {

namespace {

std::int64_t nanoseconds(const timespec& t) noexcept {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) noexcept {
  struct stat st {};
  // stat follows symbolic links; any failure, a missing file included, gives nullopt instead of an
  // error.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp stamp;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
#ifdef __APPLE__
  stamp.modified_ns = nanoseconds(st.st_mtimespec);
  stamp.changed_ns = nanoseconds(st.st_ctimespec);
#else
  stamp.modified_ns = nanoseconds(st.st_mtim);
  stamp.changed_ns = nanoseconds(st.st_ctim);
#endif
  return stamp;
}

}  // namespace guardian_core

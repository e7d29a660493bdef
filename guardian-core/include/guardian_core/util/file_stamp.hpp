// Telling, from stat alone, that a file is the one read before, with the same text.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace guardian_core {

// Which file a name led to, how long it was and when its data and its status last changed, as stat gives them.
// Any write moves the change times; a file put in the name's place is another file.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;  // since the epoch, as the file system keeps it
  std::int64_t changed_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (a symbolic link followed), or nothing when stat fails.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path) noexcept;

// A value worked out from one file's text, found again for as long as the file keeps the stamp it had before it
// was read. The stamp is trusted only for a file whose last change lies `settle` or more before the read began:
// a file system that keeps times in whole seconds (HFS+) or two (FAT) gives two changes within one step the
// same time, and stat cannot tell them apart. A file read sooner after a change is read again next time. Any
// thread may use it.
template <class Value>
class StampedValue {
 public:
  explicit StampedValue(std::chrono::nanoseconds settle) : settle_ns_(settle.count()) {}

  // The value kept for `path` when the file there now has the stamp `now`.
  std::optional<Value> find(const std::filesystem::path& path, const FileStamp& now) const {
    std::lock_guard lock(mutex_);
    if (!kept_ || kept_->stamp != now || kept_->path != path.native()) return std::nullopt;
    return kept_->value;
  }

  // Keeps `value`, worked out from the text read at `path` after stat gave `before` and after `read_began`, in
  // place of what was kept; a read too soon after the file's last change drops it instead.
  void keep(const std::filesystem::path& path, const FileStamp& before,
            std::chrono::system_clock::time_point read_began, Value value) {
    const std::int64_t trusted_until =
        std::chrono::duration_cast<std::chrono::nanoseconds>(read_began.time_since_epoch()).count() - settle_ns_;
    const bool settled = before.modified_ns <= trusted_until && before.changed_ns <= trusted_until;
    std::lock_guard lock(mutex_);
    if (!settled) {
      kept_.reset();
      return;
    }
    kept_.emplace(Kept{path.native(), before, std::move(value)});
  }

 private:
  struct Kept {
    std::string path;
    FileStamp stamp;
    Value value;
  };

  const std::int64_t settle_ns_;
  mutable std::mutex mutex_;
  std::optional<Kept> kept_;
};

}  // namespace guardian_core

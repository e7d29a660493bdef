// An owned file descriptor, closed when the owner goes out of scope. Move-only, so nothing is closed by hand
// and nothing is closed twice.
#pragma once

#include <utility>

namespace guardian_core {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// A new pipe with both ends close-on-exec: returns the read end and puts the write end into `write_end`.
// Throws the OS error.
UniqueFd open_pipe(UniqueFd& write_end);

}  // namespace guardian_core

#include "guardian_core/util/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "guardian_core/util/error.hpp"

namespace guardian_core {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(std::exchange(other.fd_, -1));
  return *this;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd open_pipe(UniqueFd& write_end) {
  int fds[2];
#ifdef __APPLE__
  // No pipe2 there; the process helper spawns with POSIX_SPAWN_CLOEXEC_DEFAULT, which keeps the two ends out
  // of any child started meanwhile.
  if (::pipe(fds) != 0) throw_os_error();
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error();
#endif
  write_end.reset(fds[1]);
  return UniqueFd(fds[0]);
}

}  // namespace guardian_core

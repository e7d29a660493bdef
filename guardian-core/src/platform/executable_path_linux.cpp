/*
 * Finds the running executable's path by reading the /proc/self/exe link, throwing the OS error
 * when that fails.
 */
#include "guardian_core/platform/executable_path.hpp"

#include <system_error>

#include "guardian_core/util/error.hpp"

namespace guardian_core {

std::filesystem::path current_executable_path() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw_os_error(ec.value());
  return path;
}

}  // namespace guardian_core

/*
 * Finds the running executable's path. It asks dyld first for the size and then for the path, and
 * resolves links and relative parts with realpath, throwing when either step fails.
 */
#include "guardian_core/platform/executable_path.hpp"

#include <mach-o/dyld.h>
#include <stdlib.h>

#include <climits>
#include <cstdint>
#include <string>

#include "guardian_core/util/error.hpp"

namespace guardian_core {

std::filesystem::path current_executable_path() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) throw Error("executable path does not fit its buffer");
  char resolved[PATH_MAX];
  if (::realpath(buffer.c_str(), resolved) == nullptr) throw_os_error();
  return resolved;
}

}  // namespace guardian_core

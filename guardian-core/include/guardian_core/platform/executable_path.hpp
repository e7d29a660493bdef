// Where the running executable is.
#pragma once

#include <filesystem>

namespace guardian_core {

// The absolute path of the running executable with symbolic links resolved; throws the OS error when the
// system cannot tell.
std::filesystem::path current_executable_path();

}  // namespace guardian_core

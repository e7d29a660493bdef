/*
 * Creates a unique folder from the mkdtemp pattern and points HOME at it; destruction restores
 * HOME, or unsets it if there was none, and then deletes the folder.
 */
#include "temp_home.hpp"

#include <cstdlib>
#include <stdexcept>

namespace testing_support {

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brivane-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (const char* old = std::getenv("HOME")) old_home_ = old;
  setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  if (old_home_) setenv("HOME", old_home_->c_str(), 1);
  else unsetenv("HOME");
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testing_support

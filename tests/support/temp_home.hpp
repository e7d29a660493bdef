// A throwaway HOME for one test: created under the system temp folder, set as HOME, removed afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace testing_support {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // "<home>/Library/Application Support/Brivane".
  std::filesystem::path base_dir() const { return path_ / "Library" / "Application Support" / "Brivane"; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_home_;
};

}  // namespace testing_support

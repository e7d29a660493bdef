// Puts the stand-in `launchctl` (tests/fakes/bin) first on PATH for one test and reads back what it was asked.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "distribution/pack_crypto.hpp"

namespace testing_support {

class LaunchctlFake {
 public:
  // `state_dir` holds the stand-in's records and state; it must exist.
  explicit LaunchctlFake(std::filesystem::path state_dir) : dir_(std::move(state_dir)) {
    const char* fakes = std::getenv("BRIVANE_FAKES_DIR");
    if (fakes == nullptr) throw std::runtime_error("BRIVANE_FAKES_DIR is not set");
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    if (const char* dir = std::getenv("FAKE_LAUNCHCTL_DIR")) old_dir_ = dir;
    std::string bin = (std::filesystem::path(fakes) / "bin").string();
    set_path(bin + ":" + old_path_.value_or("/usr/bin:/bin"));
    ::setenv("FAKE_LAUNCHCTL_DIR", dir_.c_str(), 1);
  }
  ~LaunchctlFake() {
    if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
    else ::unsetenv("PATH");
    if (old_dir_) ::setenv("FAKE_LAUNCHCTL_DIR", old_dir_->c_str(), 1);
    else ::unsetenv("FAKE_LAUNCHCTL_DIR");
  }
  LaunchctlFake(const LaunchctlFake&) = delete;
  LaunchctlFake& operator=(const LaunchctlFake&) = delete;

  // Replaces PATH for the rest of the test (restored by the destructor).
  static void set_path(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }

  // Makes every later `launchctl <subcommand>` answer this instead of the stand-in's model.
  void answer(const std::string& subcommand, int exit_code, const std::string& stdout_text = "",
              const std::string& stderr_text = "") {
    // As hex, so that bytes that are not UTF-8 reach the stand-in unchanged.
    control_[subcommand] = {{"exit", exit_code}, {"stdout_hex", brivane::encode_hex(stdout_text)},
                             {"stderr_hex", brivane::encode_hex(stderr_text)}};
    std::ofstream(dir_ / "control.json") << control_.dump();
  }

  // The argument vectors of every run so far, oldest first.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line).at("args").get<std::vector<std::string>>());
    }
    return out;
  }

  // The stand-in's model of what is loaded (empty object before the first change).
  nlohmann::json state() const {
    std::ifstream in(dir_ / "state.json");
    if (!in) return nlohmann::json::object();
    return nlohmann::json::parse(in);
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_path_;
  std::optional<std::string> old_dir_;
  nlohmann::json control_ = nlohmann::json::object();
};

}  // namespace testing_support

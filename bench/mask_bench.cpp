// What a rejection of our connect costs the adapter's thread: a 60 MB frame whose error.message is a JSON text
// nested in strings 8 deep, and one whose error.message is as many plain letters (the baseline: a frame of its
// size parsed and rejected), each handled as wait_for_hello handles it, by the mask as it is (only what the
// log keeps) and by the mask over the whole frame as it was before (which parses every nested text). A third
// frame is hostile to the mask itself: its message is all backslashes, so every escape round reads far.
// Each case runs in a child process of its own: the CPU time of the handling (user and system, from
// getrusage) and the growth of the resident set over it (the peak, VmHWM, reset just before, less the
// resident set then). Prints each case and the ratios to the plain frame, all from one run.
//
// Run (the release preset builds it):
//   cmake --preset release && cmake --build --preset release --target mask_bench && build/release/bench/mask_bench
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapter/frames.hpp"
#include "adapter/secret_mask.hpp"
#include "guardian_core/util/log.hpp"

namespace {

using namespace guardian_core::adapter;
using nlohmann::json;

constexpr std::size_t kFrameBytes = 60'000'000;
constexpr int kNesting = 8;
const std::string kToken = "q7Jf3kLm9XwB2vRt8NcY4hZp6GdS1aUe5TxW0oKi3MnQ";

std::string letters(std::size_t size) {
  static constexpr std::string_view kCycle = "lorem ipsum dolor sit amet quis nostrud ";
  std::string text;
  text.reserve(size);
  while (text.size() < size) text.append(kCycle.substr(0, std::min(kCycle.size(), size - text.size())));
  return text;
}

std::string rejection(const std::string& message) {
  json frame = {{"type", "res"}, {"id", "init-1"}, {"ok", false},
                {"error", {{"code", "INVALID_REQUEST"}, {"message", message}}}};
  return frame.dump();
}

std::string plain_frame() { return rejection(letters(kFrameBytes - 100)); }

// error.message holds a JSON text whose member holds another, kNesting texts deep, the innermost holding
// letters: the frame comes out at about kFrameBytes.
std::string nested_frame() {
  std::string inner = letters(kFrameBytes - 100 - 16 * kNesting - (1 << kNesting));
  for (int i = 0; i < kNesting; ++i) inner = json{{"reason", std::move(inner)}}.dump();
  return rejection(inner);
}

std::string backslash_frame() { return rejection(std::string((kFrameBytes - 100) / 2, '\\')); }

// The handling of a rejection in wait_for_hello after it was read: the frame parsed, the mask, the log's cut
// of `raw` and of the session's error.
void handle_now(std::string& text) {
  std::variant<json, FrameFault> frame = parse_frame_text(text);
  const std::string raw = mask_secret_kept(text, kToken);
  const std::string error = mask_secret_kept(text, kToken, "connect rejected: ");
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
  if (json* value = std::get_if<json>(&frame)) wipe_strings(*value);
  if (raw.size() + error.size() == 0) std::abort();
}

// As it was: the whole frame masked, then cut by the log, the error's text holding the whole masked frame.
void handle_before(std::string& text) {
  std::variant<json, FrameFault> frame = parse_frame_text(text);
  const std::string raw = mask_secret(std::move(text), kToken);
  const std::string error = fmt::format("connect rejected: {}", raw);
  std::string scratch_raw;
  std::string scratch_error;
  const std::size_t logged = guardian_core::log::cut_to_bound(raw, scratch_raw).size() +
                             guardian_core::log::cut_to_bound(error, scratch_error).size();
  if (logged == 0 || frame.index() > 1) std::abort();
}

std::size_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::string_view(field).size()));
  }
  return 0;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Cost {
  double cpu_s = 0;
  double peak_mb = 0;
};

// Runs `handle` on a copy of `frame` of the child's own, in a child process.
Cost measure(const std::string& frame, void (*handle)(std::string&)) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string text = frame;  // as the reader hands the session a message: a string of its own
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5";  // the peak of the resident set starts again from what is resident now
    }
    const std::size_t resident = status_kib("VmRSS:");
    const double start = cpu_seconds();
    handle(text);
    Cost cost{cpu_seconds() - start, static_cast<double>(status_kib("VmHWM:") - resident) / 1024.0};
    if (::write(out[1], &cost, sizeof cost) != static_cast<ssize_t>(sizeof cost)) std::_Exit(1);
    std::_Exit(0);
  }
  ::close(out[1]);
  Cost cost;
  const bool read_whole = ::read(out[0], &cost, sizeof cost) == static_cast<ssize_t>(sizeof cost);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!read_whole || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "a case failed\n";
    std::exit(1);
  }
  return cost;
}

}  // namespace

int main() {
  struct Frame {
    const char* name;
    std::string text;
  };
  const Frame frames[] = {{"plain", plain_frame()}, {"nested 8 deep", nested_frame()},
                          {"all backslashes", backslash_frame()}};
  struct Path {
    const char* name;
    void (*handle)(std::string&);
  };
  const Path paths[] = {{"now (what the log keeps)", handle_now}, {"before (the whole frame)", handle_before}};
  bool within = true;
  for (const Path& path : paths) {
    std::cout << fmt::format("{}:\n", path.name);
    Cost plain;
    for (const Frame& frame : frames) {
      const Cost cost = measure(frame.text, path.handle);
      if (&frame == &frames[0]) plain = cost;
      const double cpu_ratio = cost.cpu_s / plain.cpu_s;
      const double peak_ratio = cost.peak_mb / plain.peak_mb;
      std::cout << fmt::format("  {:16} {:5.1f} MB  cpu {:7.3f} s ({:5.2f}x plain)", frame.name,
                               static_cast<double>(frame.text.size()) / 1e6, cost.cpu_s, cpu_ratio)
                << fmt::format("  peak +{:7.1f} MB ({:5.2f}x plain)\n", cost.peak_mb, peak_ratio);
      if (path.handle == handle_now && (cpu_ratio > 1.5 || peak_ratio > 1.5)) within = false;
    }
  }
  std::cout << (within ? "now: every frame within 1.5x the plain one in CPU and peak memory\n"
                       : "now: a frame past 1.5x the plain one\n");
  return within ? 0 : 1;
}

#include "host/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/log.hpp"

namespace brivane {

void raise_descriptor_limit() noexcept {
  try {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const rlim_t was = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      // macOS refuses an unlimited hard limit as the soft one (the kernel's own maximum is lower).
      LOG_DEBUG("brivane_daemon", "Could not raise the descriptor limit",
                {"error", guardian_core::os_error(errno).what()});
      return;
    }
    LOG_DEBUG("brivane_daemon", "Descriptor limit raised", {"from", static_cast<std::uint64_t>(was)},
              {"to", static_cast<std::uint64_t>(limit.rlim_cur)});
  } catch (...) {
    // Logging failed: nothing else to do.
  }
}

}  // namespace brivane

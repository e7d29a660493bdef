// Small helpers for tests that need real processes in given states.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "guardian_core/platform/process.hpp"

namespace testing_support {

// The PID of a process that has ended and been reaped (so no process has it, for now).
inline pid_t dead_pid() {
  guardian_core::ProcessSpec spec;
  spec.program = "true";
  guardian_core::Child child = guardian_core::spawn(spec);
  child.wait();
  return child.pid();
}

// Kills and reaps the child when the test ends, whatever happened before.
struct KillOnExit {
  guardian_core::Child& child;
  ~KillOnExit() {
    child.kill(SIGKILL);
    child.wait();
  }
};

}  // namespace testing_support

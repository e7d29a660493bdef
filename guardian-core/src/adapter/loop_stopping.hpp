// Whether the adapter's event loop is being stopped, for long work that runs on it in one piece (storing an
// agent list of a few hundred thousand items): such work checks between its steps, so that the daemon's
// shutdown, which waits for the loop's thread, does not wait for the rest.
#pragma once

#include <atomic>

namespace guardian_core::adapter {

// True on the adapter loop's thread once that loop has been told to stop, and on a thread that works for it
// once that thread's own flag (below) is set; false on every other thread.
bool loop_stopping() noexcept;

// Makes `flag` (nullptr: none) the calling thread's answer to loop_stopping(), for a thread that does the
// loop's long work on its behalf. The flag must outlive its use by the thread.
void set_thread_stopping_flag(const std::atomic<bool>* flag) noexcept;

}  // namespace guardian_core::adapter

// Whether the adapter's event loop is being stopped, for long work that runs on it in one piece (storing an
// agent list of a few hundred thousand items): such work checks between its steps, so that the daemon's
// shutdown, which waits for the loop's thread, does not wait for the rest.
#pragma once

namespace guardian_core::adapter {

// True on the adapter loop's thread once that loop has been told to stop; false on every other thread.
bool loop_stopping() noexcept;

}  // namespace guardian_core::adapter

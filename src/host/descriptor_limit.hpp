// The daemon's descriptor budget: one per client connection, and a per-user service usually starts with a
// soft limit far below what the system allows it.
#pragma once

namespace brivane {

// Raises the soft limit on open descriptors to the hard one. A failure leaves the limit as it was and is only
// logged (the daemon runs on with fewer connections).
void raise_descriptor_limit() noexcept;

}  // namespace brivane

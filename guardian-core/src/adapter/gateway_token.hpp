// The gateway token the guardian signs in with, looked up anew for every session so that a changed
// environment or openclaw.json takes effect at the next reconnection. The token is a secret: it is never
// logged, put into an error text or written anywhere.
#pragma once

#include <string>

namespace guardian_core::adapter {

// First match wins: OPENCLAW_GATEWAY_TOKEN when set (valid UTF-8) and not empty, exactly as given; otherwise
// `gateway.auth.token` (non-empty text) of one openclaw.json: OPENCLAW_CONFIG_PATH, else
// OPENCLAW_STATE_DIR/openclaw.json, else ~/.openclaw/openclaw.json (each variable trimmed, empty counting as
// unset; no fallback when the chosen file is unusable). Otherwise warns and returns "". Never throws.
std::string resolve_gateway_token();

}  // namespace guardian_core::adapter

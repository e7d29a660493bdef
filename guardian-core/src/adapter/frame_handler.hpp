// What the WebSocket client does with each frame the gateway sends, one at a time in arrival order: events
// reach the registry and the tool-call policy; answers to the client's sync requests are stored by
// store_sync_result. Requests from the gateway are never answered.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "guardian_core/context/context.hpp"

namespace guardian_core::adapter {

// Parses `text` and handles it. Throws the parser's error for text that is not JSON, or an error naming the
// bound for text nested deeper than kMaxFrameDepth (nothing is written either way), or the SQLite error of a
// handler.
void handle_frame(std::string_view text, const GuardianContext& context);
// The same for a frame the caller has already parsed.
void handle_frame_value(const nlohmann::json& frame, const GuardianContext& context);

// Stores the answer to "sync-agents" (agents upserted in list order; the first failing item ends it with the
// SQLite error, earlier items stay) or logs the size of the "sync-sessions" and "sync-nodes" lists. Any other
// id is ignored.
void store_sync_result(std::string_view id, const nlohmann::json& frame, const GuardianContext& context);

}  // namespace guardian_core::adapter

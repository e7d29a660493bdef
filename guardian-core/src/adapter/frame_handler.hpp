// What the WebSocket client does with each frame the gateway sends, one at a time in arrival order: events
// reach the registry and the tool-call policy; answers to the client's sync requests are stored by
// store_sync_result. Requests from the gateway are never answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "adapter/registry.hpp"
#include "guardian_core/context/context.hpp"
#include "guardian_core/store/store.hpp"

namespace guardian_core::adapter {

// Parses `text` and handles it. Throws the parser's error for text that is not JSON, or an error naming the
// bound for text nested deeper than kMaxFrameDepth (nothing is written either way), or the SQLite error of a
// handler.
void handle_frame(std::string_view text, const GuardianContext& context);
// The same for a frame the caller has already parsed.
void handle_frame_value(const nlohmann::json& frame, const GuardianContext& context);

// True, with `event` read from it, when `text` is a frame that handle_frame_value hands to the agent or session
// mirror (an event whose `event` is text beginning "agent." or "session."); false, with `event` as it was, for
// anything else. Texts that cannot hold such a name as written are not parsed: one that spells it with escapes
// gives false too, and handling its text instead gives the same rows and lines.
bool read_mirror_frame(std::string_view text, MirrorEvent& event);

// Frames handled one after another, as handle_frame_value handles them, whose store writes share one
// transaction instead of one commit per statement. Each frame still succeeds or fails alone: a failing
// statement is undone alone by SQLite, and what the frame's statements before it wrote stays, as it would have
// committed. So the rows, the log lines and their order are those of frames handled one by one; only other
// threads see the writes later, all at once when the batch commits. A batch begins with the first frame handled
// and is open until commit(); the caller ends it before it waits for anything but a frame that has already
// arrived, and when full().
class FrameBatch {
 public:
  // At most this many frames, or this long since its first frame, in one batch.
  static constexpr std::size_t kMaxFrames = 1000;
  static constexpr std::chrono::milliseconds kMaxTime{10};

  explicit FrameBatch(const GuardianContext& context) : context_(context) {}
  FrameBatch(const FrameBatch&) = delete;
  FrameBatch& operator=(const FrameBatch&) = delete;
  // Commits what is open: every frame in it has been handled.
  ~FrameBatch() { commit(); }

  // handle_frame_value inside the open batch, beginning one when none is open (when none can begin, the frame
  // is handled alone). Throws what handle_frame_value throws; the batch goes on, unless SQLite cancelled its
  // whole transaction, which ends it as a failed commit does.
  void handle(const nlohmann::json& frame);
  // The same for an event already read (apply_mirror_event in place of handle_frame_value).
  void handle(const MirrorEvent& event);
  bool open() const noexcept { return batch_.has_value(); }
  bool full() const noexcept;
  // Commits the open batch, if any. A failure is logged (WARN "Failed to store frame batch" with `error` and
  // `frames`); the batch's writes are then lost, as they would be if each of their commits had failed.
  void commit() noexcept;

 private:
  template <typename Write>
  void run(Write&& write);
  void lost(std::string_view error) noexcept;

  const GuardianContext& context_;
  std::optional<EventStore::Batch> batch_;
  std::size_t frames_ = 0;
  std::chrono::steady_clock::time_point begun_;
};

// Agents of a sync answer that share one commit.
inline constexpr std::size_t kSyncBatchItems = 1000;

// Stores the answer to "sync-agents" (agents upserted in list order, kSyncBatchItems to a commit; the first
// failing item ends it with the SQLite error, earlier items stay) or logs the size of the "sync-sessions" and
// "sync-nodes" lists. Any other id is ignored.
void store_sync_result(std::string_view id, const nlohmann::json& frame, const GuardianContext& context);

}  // namespace guardian_core::adapter

// What the WebSocket client does with each frame the gateway sends, one at a time in arrival order: events
// reach the registry and the tool-call policy; answers to the client's sync requests are stored by
// store_sync_result. Requests from the gateway are never answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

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
// committed. When SQLite cancels the whole transaction instead (a full disk, an I/O error, a trigger's
// RAISE(ROLLBACK)) or the commit fails, the batch's frames that wrote or failed are written again one at a
// time, each statement committing alone (the others changed nothing and would change nothing again). So the
// rows are those of frames handled one by one, and so are the log lines, but for one WARN telling of the lost
// transaction and, for a frame that fails only when written again, its warning coming then (the other lines of
// frames written again are not repeated). Other threads see the writes later, all at once when the batch
// commits. The batch keeps the frames that wrote or failed until then; it commits itself once it holds
// kMaxFrames frames, or with the first frame handled kMaxTime or more after its first, and the caller commits
// it before it waits for anything but a frame that has already arrived.
class FrameBatch {
 public:
  // At most this many frames, or this long since its first frame, in one batch.
  static constexpr std::size_t kMaxFrames = 1000;
  static constexpr std::chrono::milliseconds kMaxTime{10};
  // What the batch reads the time from.
  using Clock = std::chrono::steady_clock::time_point (*)() noexcept;

  explicit FrameBatch(const GuardianContext& context, Clock clock = steady_now) : context_(context), clock_(clock) {}
  FrameBatch(const FrameBatch&) = delete;
  FrameBatch& operator=(const FrameBatch&) = delete;
  // Commits what is open: every frame in it has been handled.
  ~FrameBatch() { commit(); }

  // handle_frame_value inside the open batch, beginning one when none is open (when none can begin, the frame
  // is handled alone). A frame that fails logs WARN "frame processing error" with `error`, as the live session
  // logs one, and the batch goes on; when SQLite has cancelled the whole transaction, the batch ends as a
  // failed commit does. Then, if the batch is full, it commits.
  void handle(const nlohmann::json& frame);
  // The same for an event already read (apply_mirror_event in place of handle_frame_value).
  void handle(const MirrorEvent& event);
  bool open() const noexcept { return batch_.has_value(); }
  // Commits the open batch, if any. When the commit fails (or SQLite cancelled the transaction): WARN "Frame
  // batch not committed; its frames are written again one at a time" (`error`, `frames`), and they are, each
  // alone; one that fails then logs WARN "frame processing error", unless it did when first handled.
  void commit() noexcept;

 private:
  using Frame = std::variant<nlohmann::json, MirrorEvent>;
  // A frame of the open batch that wrote or failed, to be written again if the transaction is lost.
  struct Kept {
    Frame frame;
    bool reported = false;  // its failure is logged already
  };

  static std::chrono::steady_clock::time_point steady_now() noexcept { return std::chrono::steady_clock::now(); }

  template <typename F>
  void run(const F& frame);
  std::int64_t total_changes();
  bool full() const noexcept;
  // The open batch's transaction is gone: every kept frame is written again on its own.
  void write_again(std::string_view error) noexcept;

  const GuardianContext& context_;
  Clock clock_;
  std::optional<EventStore::Batch> batch_;
  std::size_t frames_ = 0;
  std::chrono::steady_clock::time_point begun_;
  std::int64_t changes_ = 0;  // the connection's count of changed rows after the last frame
  std::vector<Kept> kept_;
};

// Agents of a sync answer that share one commit.
inline constexpr std::size_t kSyncBatchItems = 1000;

// Stores the answer to "sync-agents" (agents upserted in list order, each leaving as stored what its item does
// not carry, kSyncBatchItems to a commit; the first failing item ends it with the SQLite error, earlier items
// stay) or logs the size of the "sync-sessions" and
// "sync-nodes" lists. Any other id is ignored.
void store_sync_result(std::string_view id, const nlohmann::json& frame, const GuardianContext& context);

}  // namespace guardian_core::adapter

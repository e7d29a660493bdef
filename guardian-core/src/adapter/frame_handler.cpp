#include "adapter/frame_handler.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "adapter/frames.hpp"
#include "adapter/loop_stopping.hpp"
#include "adapter/mcp_interceptor.hpp"
#include "adapter/registry.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/json_foreign.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/util/time.hpp"

namespace guardian_core::adapter {

using nlohmann::json;

namespace {

constexpr std::string_view kFrameHandlerTarget = "guardian_core::adapter::ws_client";

// The list an answer holds, in place: the payload itself when it is an array, else its member named after the
// subject, else its `items`, else nothing.
const json::array_t* answer_list(const json& payload, std::string_view subject) {
  if (payload.is_array()) return payload.get_ptr<const json::array_t*>();
  for (std::string_view name : {subject, std::string_view("items")}) {
    const json& list = member_or_null(payload, name);
    if (list.is_array()) return list.get_ptr<const json::array_t*>();
  }
  return nullptr;
}

size_t size_of(const json::array_t* list) { return list != nullptr ? list->size() : 0; }

// `sessionCount`, else `sessions`, when it is an integer that fits 64 signed bits; else 0. A present
// `sessionCount` of another kind gives 0 without looking further. Nothing when the item carries neither (a
// null is no value).
std::optional<std::int64_t> session_count_of(const json& item) {
  if (!item.is_object()) return std::nullopt;
  auto it = item.find("sessionCount");
  if (it == item.end() || it->is_null()) it = item.find("sessions");
  if (it == item.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(value)
               : 0;
  }
  return it->get<std::int64_t>();
}

// `model`, else `modelId`, as OpenClaw names a model (a text, or an object with its `primary` text).
std::optional<std::string> model_of(const json& item) {
  for (std::string_view name : {"model", "modelId"}) {
    if (auto model = openclaw_model_text(member_or_null(item, name))) return model;
  }
  return std::nullopt;
}

// The agent's display name: the gateway keeps it at `identity.name` (its own `name` is the id the agent was
// added under, or missing), else `identityName`, `name`, `label`. An `identity` that is no object, or whose `name`
// is no text, names nothing.
std::optional<std::string> name_of(const json& item) {
  if (auto display = first_string(member_or_null(item, "identity"), {"name"})) return display;
  return first_string(item, {"identityName", "name", "label"});
}

SyncedAgent synced_agent(const json& item) {
  SyncedAgent agent;
  agent.agent_id = first_string(item, {"id", "agentId", "agent_id"}).value_or("unknown");
  agent.name = name_of(item);
  agent.model = model_of(item);
  agent.status = first_string(item, {"status", "state"}).value_or("online");
  agent.workspace_path = first_string(item, {"workspace", "workspacePath", "cwd"});
  agent.session_count = session_count_of(item);
  return agent;
}

}  // namespace

void handle_frame(std::string_view text, const GuardianContext& context) {
  handle_frame_value(parse_frame_text_or_throw(text), context);
}

void handle_frame_value(const json& frame, const GuardianContext& context) {
  const std::string type = text_member(frame, "type");
  if (type == "event") {
    const std::string event = text_member(frame, "event");
    if (is_mirror_event_name(event)) {
      MirrorEvent mirrored;
      read_mirror_event(frame, mirrored);
      apply_mirror_event(mirrored, context);
    } else if (event.starts_with("presence.")) {
      handle_presence_event(frame, context);
    } else if (event.starts_with("mcp.")) {
      intercept_tool_call(frame, context);
    } else if (event.starts_with("health.")) {
      LOG_DEBUG(kFrameHandlerTarget, "health heartbeat");
    } else if (event.starts_with("cron.")) {
      LOG_DEBUG(kFrameHandlerTarget, "cron", {"event", event});
    } else if (event == "connect.challenge") {
      LOG_DEBUG(kFrameHandlerTarget, "late challenge ignored");
    } else {
      LOG_DEBUG(kFrameHandlerTarget, "unknown event", {"event", event});
    }
  } else if (type == "res") {
    LOG_DEBUG(kFrameHandlerTarget, "response");
  } else if (type == "req") {
    LOG_DEBUG(kFrameHandlerTarget, "server request");
  } else {
    LOG_DEBUG(kFrameHandlerTarget, "unknown frame type", {"frame_type", type});
  }
}

void store_sync_result(std::string_view id, const json& frame, const GuardianContext& context) {
  const json& payload = member_or_null(frame, "payload");
  if (id == "sync-sessions") {
    LOG_INFO(kFrameHandlerTarget, "Syncing sessions from gateway", {"count", size_of(answer_list(payload, "sessions"))});
  } else if (id == "sync-nodes") {
    LOG_INFO(kFrameHandlerTarget, "Syncing nodes from gateway", {"count", size_of(answer_list(payload, "nodes"))});
  } else if (id == "sync-agents") {
    const json::array_t* items = answer_list(payload, "agents");
    LOG_INFO(kFrameHandlerTarget, "Syncing agents from gateway", {"count", size_of(items)});
    if (items == nullptr) return;
    const std::string now = now_rfc3339();
    const auto store_item = [&](std::size_t i) {
      const SyncedAgent agent = synced_agent((*items)[i]);
      context.store->with_connection([&](sqlite::Connection& c) { upsert_synced_agent(c, agent, now); });
    };
    std::size_t next = 0;
    while (next < items->size()) {
      const std::size_t first = next;
      const std::size_t end = std::min(items->size(), first + kSyncBatchItems);
      bool stopping = false;
      bool lost = false;
      std::exception_ptr failed;
      {
        EventStore::Batch batch = context.store->begin_batch();
        for (; next < end; ++next) {
          // The rest is stored by the next sync; a daemon that is stopping does not wait for it.
          if (loop_stopping()) {
            stopping = true;
            break;
          }
          try {
            store_item(next);
          } catch (...) {
            failed = std::current_exception();
            break;
          }
        }
        // SQLite has undone a failing statement alone, and the items before it are committed here, unless it
        // cancelled the whole transaction or the commit fails.
        lost = !batch.intact();
        if (!lost) {
          try {
            batch.commit();
          } catch (...) {
            lost = true;
          }
        }
      }
      if (lost) {
        // The batch's items are written again one at a time, the failing one included, as they would have been
        // one by one: the first that fails then ends the sync with its own error, the items before it stored.
        const std::size_t last = failed ? next + 1 : next;
        for (std::size_t i = first; i < last; ++i) store_item(i);
        next = last;
        failed = nullptr;
      }
      if (failed) std::rethrow_exception(failed);
      if (stopping) return;
    }
  }
}

bool read_mirror_frame(std::string_view text, MirrorEvent& event) {
  if (text.find("\"agent.") == std::string_view::npos && text.find("\"session.") == std::string_view::npos) {
    return false;
  }
  std::variant<json, FrameFault> parsed = parse_frame_text(text);
  const json* frame = std::get_if<json>(&parsed);
  if (frame == nullptr || text_member(*frame, "type") != "event") return false;
  if (!is_mirror_event_name(text_member(*frame, "event"))) return false;
  read_mirror_event(*frame, event);
  return true;
}

void FrameBatch::handle(const json& frame) { run(frame); }

void FrameBatch::handle(const MirrorEvent& event) { run(event); }

namespace {

void write_frame(const json& frame, const GuardianContext& context) { handle_frame_value(frame, context); }
void write_frame(const MirrorEvent& event, const GuardianContext& context) { apply_mirror_event(event, context); }

// One place for the warning, so that its limit counts every failing frame, written once or again.
void report_frame_error(std::string_view error) {
  LOG_WARN(kFrameHandlerTarget, "frame processing error", {"error", error});
}

}  // namespace

std::int64_t FrameBatch::total_changes() {
  return context_.store->with_connection([](sqlite::Connection& c) { return c.total_changes(); });
}

template <typename F>
void FrameBatch::run(const F& frame) {
  if (!batch_) {
    try {
      batch_.emplace(context_.store->begin_batch());
      frames_ = 0;
      begun_ = clock_();
      changes_ = total_changes();
    } catch (const std::exception& e) {
      LOG_DEBUG(kFrameHandlerTarget, "frame handled without a batch", {"error", error_text(e)});
    }
  }
  std::optional<std::string> failed;
  try {
    write_frame(frame, context_);
  } catch (const std::exception& e) {
    failed = error_text(e);
  }
  if (!batch_) {
    if (failed) report_frame_error(*failed);
    return;
  }
  ++frames_;
  // A frame that changed no row and failed in nothing is not kept: written again, it would do nothing either.
  // While the batch is open, only this thread changes rows.
  const std::int64_t changes = total_changes();
  if (failed || changes != changes_) kept_.push_back(Kept{Frame(std::in_place_type<F>, frame), false});
  changes_ = changes;
  if (!batch_->intact()) {
    // SQLite cancelled the transaction: the frames before this one are lost with it, this one failed in it.
    write_again(failed.value_or("the transaction ended"));
    return;
  }
  if (failed) {
    kept_.back().reported = true;
    report_frame_error(*failed);
  }
  if (full()) commit();
}

bool FrameBatch::full() const noexcept { return frames_ >= kMaxFrames || clock_() - begun_ >= kMaxTime; }

void FrameBatch::commit() noexcept {
  if (!batch_) return;
  try {
    batch_->commit();
    batch_.reset();
    kept_.clear();
  } catch (const std::exception& e) {
    write_again(error_text(e));
  }
}

void FrameBatch::write_again(std::string_view error) noexcept {
  batch_.reset();
  LOG_WARN(kFrameHandlerTarget, "Frame batch not committed; its frames are written again one at a time",
           {"error", error}, {"frames", frames_});
  for (const Kept& kept : kept_) {
    std::optional<std::string> failed;
    {
      // Their lines were written as they were first handled.
      const log::Quiet quiet;
      try {
        std::visit([&](const auto& frame) { write_frame(frame, context_); }, kept.frame);
      } catch (const std::exception& e) {
        failed = error_text(e);
      }
    }
    if (failed && !kept.reported) report_frame_error(*failed);
  }
  kept_.clear();
}

}  // namespace guardian_core::adapter

/*
 * Manages a child agent's messaging channel and lifecycle: attaching a channel, retrying the last
 * unfinished setup step, deleting the child, and logging each of these as a resolved incident with
 * a runbook. Requests arrive as JSON params and are read through a fixed list of field names.
 * attach_channel runs the openclaw CLI bind, writes the channel entry and provision state into the
 * child's config JSON, and upserts the agent row. retry_last_step either reopens the init dialog
 * or rebuilds an attach request from the stored feishu entry and calls attach_channel. Maintenance
 * records are written after the main change and only logged on failure, so they never undo or fail
 * an operation.
 */
#include "guardian_core/hatchery/channels.hpp"

#include <fmt/format.h>

#include "guardian_core/context/context.hpp"
#include "guardian_core/hatchery/children.hpp"
#include "guardian_core/hatchery/create.hpp"
#include "guardian_core/hatchery/identity.hpp"
#include "guardian_core/hatchery/openclaw.hpp"
#include "guardian_core/util/error.hpp"
#include "guardian_core/util/ids.hpp"
#include "guardian_core/util/json_record.hpp"
#include "guardian_core/util/log.hpp"
#include "guardian_core/util/run_blocking.hpp"
#include "guardian_core/util/text.hpp"
#include "guardian_core/util/time.hpp"
#include "hatchery/records.hpp"

namespace guardian_core {

namespace {

using json = nlohmann::json;

constexpr std::string_view kChannelsTarget = "guardian_core::hatchery";
// These are the only field names passed to record_object for an attach request; kDeleteFields
// plays the same role for deletes.
constexpr std::string_view kAttachFields[] = {"agent_id",     "channel_type", "account_id", "domain",
                                              "dm_access_mode", "app_id",     "bot_name",   "config_path",
                                              "install_mode", "bind_status",  "warnings",   "error"};
constexpr std::string_view kDeleteFields[] = {"agent_id", "remove_channels"};

json optional_json(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// Trims Unicode whitespace first, so "  " falls back while " x " becomes "x".
std::string or_default(std::string_view text, std::string_view fallback) {
  std::string_view value = trim_unicode_space(text);
  return std::string(value.empty() ? fallback : value);
}

// Walks nested objects key by key and returns nullptr as soon as a level is not an object or lacks
// the key. With no keys it returns the value itself. The result points into value and is valid
// only while value lives.
const json* find_path(const json& value, std::initializer_list<std::string_view> keys) {
  const json* at = &value;
  for (std::string_view key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// Swallows and logs any std::exception from body. The callers use it after the main change is
// already stored, so a failed record must not turn a finished operation into an error.
void warn_on_failure(std::string_view message, const std::string& agent_id, const auto& body) {
  try {
    body();
  } catch (const std::exception& e) {
    LOG_WARN(kChannelsTarget, message, {"agent_id", agent_id}, {"error", error_text(e)});
  }
}

}  // namespace

json channel_attach_result_json(const ChannelAttachResult& result) {
  return json{{"ok", result.ok},
              {"agent_id", result.agent_id},
              {"channel_type", result.channel_type},
              {"bind_status", result.bind_status},
              {"last_error", optional_json(result.last_error)}};
}

// Omitted fields take defaults: channel "feishu", status "ready", empty account, domain and DM
// mode. Warnings are read only when the key is present.
ChildChannelAttachRequest parse_channel_attach_request(const json& params) {
  const json object = record_object(params, kAttachFields);
  RecordReader reader(object, "struct ChildChannelAttachRequest");
  ChildChannelAttachRequest request;
  request.agent_id = reader.text("agent_id");
  request.channel_type = reader.optional_text("channel_type").value_or("feishu");
  request.account_id = reader.optional_text("account_id").value_or("");
  request.domain = reader.optional_text("domain").value_or("");
  request.dm_access_mode = reader.optional_text("dm_access_mode").value_or("");
  request.app_id = reader.optional_text("app_id");
  request.bot_name = reader.optional_text("bot_name");
  request.config_path = reader.optional_text("config_path");
  request.install_mode = reader.optional_text("install_mode");
  request.bind_status = reader.optional_text("bind_status").value_or("ready");
  if (reader.optional("warnings") != nullptr) request.warnings = reader.text_list("warnings");
  request.error = reader.optional_text("error");
  return request;
}

ChildDeleteRequest parse_child_delete_request(const json& params) {
  const json object = record_object(params, kDeleteFields);
  RecordReader reader(object, "struct ChildDeleteRequest");
  return ChildDeleteRequest{reader.text("agent_id"), reader.optional_boolean("remove_channels", false)};
}

// Binding is attempted only when the request is not already degraded and carries no error. A bind
// failure sets the status to degraded and stores the error instead of throwing. The config entry
// and agent row are written in both outcomes.
boost::asio::awaitable<ChannelAttachResult> attach_channel(const GuardianContext& ctx,
                                                           ChildChannelAttachRequest request) {
  AgentRecord record = get_child(ctx, request.agent_id);
  const OpenClawPaths paths = resolve_openclaw_paths(ctx.base_dir);

  // Any channel type and account: the tool takes the `--bind` value as it comes (and lower-cases the channel).
  const std::string channel_type = or_default(request.channel_type, "feishu");
  require_cli_value("channel_type", channel_type);
  // With no account given, the agent's own id is used; the domain likewise falls back to the
  // channel type.
  const std::string account_id = or_default(request.account_id, record.agent_id);
  require_cli_value("account_id", account_id);
  const std::string domain = or_default(request.domain, channel_type);
  const std::string dm_access_mode(trim_unicode_space(request.dm_access_mode));
  std::string bind_status = or_default(request.bind_status, "ready");
  std::optional<std::string> error = request.error;

  bool bound = false;
  // A request that carries an error but says "ready" skips the bind and keeps its status, so the
  // result reports ok with that error stored.
  if (bind_status != "degraded" && !request.error) {
    try {
      require_safe_agent_id(record.agent_id);
      // Always with the account, the agent's own id when none was given: the entry stored below and every retry
      // bind the same text, so the tool keeps one binding.
      const std::string binding = fmt::format("{}:{}", channel_type, account_id);
      std::vector<std::string> argv = {"agents", "bind", "--agent", record.agent_id, "--bind", binding, "--json"};
      const ProcessOutput output =
          co_await run_openclaw_cli(paths.env, std::move(argv), "Failed to run openclaw agents bind");
      parse_openclaw_output(output, "openclaw agents bind");
      bound = true;
    } catch (const std::exception& e) {
      bind_status = "degraded";
      error = error_text(e);
    }
  }
  const bool degraded = bind_status == "degraded";

  // The shape checks below throw before anything is written, so a malformed config leaves the
  // store untouched.
  json document = child_config_or_default(record, paths.state_dir);
  json& child = child_section_mut(document, record, paths.state_dir);
  if (child.contains("channels") && !child["channels"].is_object()) {
    throw Error("child config payload.child.channels must be an object");
  }
  // Keyed by channel type, so attaching the same type again replaces the earlier entry.
  child["channels"][channel_type] = json{
      {"channel_type", channel_type},
      {"child_id", record.agent_id},
      {"account_id", account_id},
      {"domain", domain},
      {"dm_access_mode", dm_access_mode},
      {"bind_status", bind_status},
      {"app_id", optional_json(request.app_id)},
      {"bot_name", optional_json(request.bot_name)},
      {"config_path", optional_json(request.config_path)},
      {"install_mode", optional_json(request.install_mode)},
      {"warnings", request.warnings},
      {"has_web_chat", true},
      {"routing_bound", !degraded},
      {"updated_at", now_rfc3339()},
      {"last_attach_error", optional_json(error)},
  };
  if (child.contains("provision") && !child["provision"].is_object()) {
    throw Error("child config payload.child.provision must be an object");
  }
  json& provision = child["provision"];
  if (provision.is_null()) provision = json::object();
  // Degraded wins; otherwise the state reads "ready" if init completed, else "awaiting_init".
  provision["state"] = degraded ? "degraded" : child_init_status(record) == "completed" ? "ready" : "awaiting_init";
  provision["last_error"] = optional_json(error);
  provision["updated_at"] = now_rfc3339();

  record.config_json = config_text(document);
  record.last_error = error;
  // A failed or skipped bind marks the row degraded. A successful bind lifts only a degraded
  // status back to unknown; any other status is kept.
  if (degraded) {
    record.status = AgentStatus::degraded;
  } else if (bound && record.status == AgentStatus::degraded) {
    // A bind that worked again ends the degradation: the row reads as a freshly registered child would.
    record.status = AgentStatus::unknown;
  }
  // The agent row is stored before the runbook is recorded, so a failed runbook leaves the attach
  // in place.
  ctx.store->upsert_agent(record);

  ChannelAttachResult result{!degraded, record.agent_id, channel_type, bind_status, error};
  warn_on_failure("Failed to record child channel runbook", record.agent_id, [&] {
    record_child_maintenance(ctx, record.agent_id, "children.attach_channel", "child.attach_channel", bind_status,
                             json{{"agent_id", record.agent_id},
                                  {"channel_type", channel_type},
                                  {"account_id", account_id},
                                  {"domain", domain},
                                  {"ok", result.ok},
                                  {"last_error", optional_json(error)}});
  });
  co_return result;
}

boost::asio::awaitable<json> retry_last_step(const GuardianContext& ctx, std::string agent_id) {
  const AgentRecord record = get_child(ctx, agent_id);

  // An unfinished init takes priority over any channel problem, so a child with both gets the
  // dialog reopened first.
  if (child_init_status(record) != "completed") {
    json dialog = begin_init_dialog(ctx, agent_id);
    const std::string status = dialog["status"];
    const std::string message = "已重新打开初始化对话。";
    warn_on_failure("Failed to record child retry-init runbook", record.agent_id, [&] {
      record_child_maintenance(ctx, record.agent_id, "children.retry_last_step", "child.retry_init", status,
                               json{{"agent_id", record.agent_id}, {"step", "init_dialog"}, {"message", message}});
    });
    co_return json{{"ok", true},          {"agent_id", record.agent_id},
                   {"step", "init_dialog"}, {"status", status},
                   {"next_action", "begin_init_dialog"}, {"message", message},
                   {"init_dialog", std::move(dialog)}, {"channel_result", nullptr}};
  }

  // Only the feishu entry is checked. It counts as open when its bind_status is "degraded" or it
  // has a last_attach_error text. A missing bind_status reads as ready, and a missing entry or an
  // unparsable config means nothing to retry.
  const std::optional<json> document = parse_stored_json(record.config_json);
  const json* entry = document ? find_path(*document, {"child", "channels", "feishu"}) : nullptr;
  const std::optional<std::string> stored_status = entry != nullptr ? text_member(*entry, "bind_status") : std::nullopt;
  const bool open = entry != nullptr && (stored_status.value_or("ready") == "degraded" ||
                                         text_member(*entry, "last_attach_error").has_value());
  if (!open) {
    co_return json{{"ok", true},       {"agent_id", record.agent_id}, {"step", "noop"},
                   {"status", "ready"}, {"next_action", "ready"},
                   {"message", "当前没有需要重试的未完成步骤。"}, {"init_dialog", nullptr},
                   {"channel_result", nullptr}};
  }

  // The stored bind_status and last_attach_error are not copied, so the old failure does not stop
  // attach_channel from binding again.
  ChildChannelAttachRequest request;
  request.agent_id = record.agent_id;
  request.channel_type = "feishu";
  request.account_id = std::string(trim_unicode_space(text_member(*entry, "account_id").value_or("")));
  request.domain = std::string(trim_unicode_space(text_member(*entry, "domain").value_or("")));
  request.dm_access_mode = std::string(trim_unicode_space(text_member(*entry, "dm_access_mode").value_or("")));
  request.app_id = text_member(*entry, "app_id");
  request.bot_name = text_member(*entry, "bot_name");
  request.config_path = text_member(*entry, "config_path");
  request.install_mode = text_member(*entry, "install_mode");
  if (const json* warnings = find_path(*entry, {"warnings"}); warnings != nullptr && warnings->is_array()) {
    for (const json& warning : *warnings)
      if (warning.is_string()) request.warnings.push_back(warning.get<std::string>());
  }
  const ChannelAttachResult result = co_await attach_channel(ctx, std::move(request));
  const std::string message = result.ok ? "已重新执行渠道绑定。" : "渠道绑定重试后仍未恢复。";
  warn_on_failure("Failed to record child retry-channel runbook", record.agent_id, [&] {
    record_child_maintenance(ctx, record.agent_id, "children.retry_last_step", "child.retry_channel",
                             result.bind_status,
                             json{{"agent_id", record.agent_id}, {"step", "attach_channel"}, {"message", message}});
  });
  co_return json{{"ok", result.ok},
                 {"agent_id", record.agent_id},
                 {"step", "attach_channel"},
                 {"status", result.bind_status},
                 {"next_action", result.ok ? "ready" : "inspect_error"},
                 {"message", message},
                 {"init_dialog", nullptr},
                 {"channel_result", channel_attach_result_json(result)}};
}

// Refuses the main child and any child without a managed config. If openclaw still lists the
// agent, channels are unbound on request and then the runtime is deleted. A failure in either step
// throws before the store row is removed. If openclaw does not list the agent, only the row is
// removed.
boost::asio::awaitable<json> delete_child(const GuardianContext& ctx, ChildDeleteRequest request) {
  const AgentRecord record = get_child(ctx, request.agent_id);
  if (record.agent_id == "main") throw Error("Default main child cannot be deleted");
  if (!has_child_config(record)) {
    throw Error(fmt::format("Only managed child agents can be deleted: {}", record.agent_id));
  }
  const OpenClawPaths paths = resolve_openclaw_paths(ctx.base_dir);
  auto listed = [&] { return openclaw_agent_exists(paths.config_path, record.agent_id); };
  // The config lookup runs through run_blocking, keeping file access off the coroutine's executor.
  if (co_await run_blocking(listed)) {
    require_safe_agent_id(record.agent_id);
    if (request.remove_channels) {
      try {
        std::vector<std::string> argv = {"agents", "unbind", "--agent", record.agent_id, "--all", "--json"};
        const ProcessOutput output =
            co_await run_openclaw_cli(paths.env, std::move(argv), "Failed to run openclaw agents unbind");
        // An agent without bindings: the tool succeeds and prints nothing, which means nothing to remove.
        if (!(output.success() && trim_unicode_space(utf8_lossy(output.stdout_bytes)).empty())) {
          parse_openclaw_output(output, "openclaw agents unbind");
        }
      } catch (const std::exception&) {
        rethrow_with_context(fmt::format("Failed to unbind channels for child {}", record.agent_id));
      }
    }
    try {
      std::vector<std::string> argv = {"agents", "delete", record.agent_id, "--force", "--json"};
      const ProcessOutput output =
          co_await run_openclaw_cli(paths.env, std::move(argv), "Failed to run openclaw agents delete");
      parse_openclaw_output(output, "openclaw agents delete");
    } catch (const std::exception&) {
      rethrow_with_context(fmt::format("Failed to delete child runtime {}", record.agent_id));
    }
  }
  ctx.store->delete_agent(record.agent_id);
  warn_on_failure("Failed to record child delete runbook", record.agent_id, [&] {
    // No related agent is passed because its row has just been deleted.
    record_child_maintenance(ctx, std::nullopt, "children.delete", "child.delete", "deleted",
                             json{{"agent_id", record.agent_id}, {"remove_channels", request.remove_channels}});
  });
  co_return json{{"ok", true}, {"agent_id", record.agent_id}, {"remove_channels", request.remove_channels}};
}

// The incident is created already resolved. Its severity is medium for "degraded" or "failed"
// status and low otherwise. The details text is used both as incident evidence and as the
// runbook's action log. The incident is inserted first on the same connection, and the runbook
// then refers to its id. Every action can be rolled back except delete.
void record_child_maintenance(const GuardianContext& ctx, const std::optional<std::string>& agent_id,
                              std::string_view trigger, std::string_view action, std::string_view status,
                              const json& details) {
  const GuardianMode mode = ctx.config->read([](const GuardianConfig& config) { return config.guardian_mode; });
  const std::string evidence = config_text(details);
  NewIncident incident;
  incident.incident_id = new_id();
  incident.type = "child_maintenance";
  incident.severity = status == "degraded" || status == "failed" ? Severity::medium : Severity::low;
  incident.status = IncidentStatus::resolved;
  incident.evidence = evidence;
  incident.guardian_mode = mode;
  incident.related_agent = agent_id;
  NewRunbook runbook;
  runbook.runbook_id = new_id();
  runbook.incident_id = incident.incident_id;
  runbook.trigger_reason = std::string(trigger);
  runbook.actions_log = evidence;
  runbook.risk_notes = "Mini-Hatchery maintenance action";
  runbook.rollback_plan =
      "Use children.retry_last_step, children.update_identity, or recreate the child if recovery fails.";
  runbook.is_rollbackable = action != "child.delete";
  ctx.store->with_connection([&](sqlite::Connection& connection) {
    with_context("Failed to insert incident", [&] { insert_incident(connection, incident); });
    create_runbook(connection, runbook);
  });
}

}  // namespace guardian_core

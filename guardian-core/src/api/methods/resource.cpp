// resource.hardware and resource.estimate: what the machine offers, and what a task would cost against an
// agent's token budget, so a front end can size work before it starts agents.
#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "api/methods/handlers.hpp"
#include "guardian_core/context/context.hpp"
#include "guardian_core/platform/system_metrics.hpp"
#include "guardian_core/util/text.hpp"


namespace guardian_core {

namespace {

using json = nlohmann::json;

constexpr std::uint64_t kBytesPerMebibyte = 1024 * 1024;
constexpr std::int64_t kTokensPerWord = 100;
constexpr std::int64_t kMinimumEstimatedTokens = 1000;
constexpr double kUsdPerToken = 0.000003;

bool is_apple_silicon(std::string_view brand) {
  for (std::string_view mark : {"Apple", "M1", "M2", "M3", "M4"}) {
    if (brand.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

// budget − used in 64 signed bits; the stored figures are outside input, so the extremes saturate instead of
// overflowing.
std::int64_t remaining_budget(std::int64_t budget, std::int64_t used) {
  std::int64_t remaining = 0;
  if (!__builtin_sub_overflow(budget, used, &remaining)) return remaining;
  return used < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

json hardware_facts(SystemMetrics& metrics) {
  // Only the processor and memory figures: the answer holds no CPU usage, which would take two readings of the
  // processor's counters some time apart.
  const std::size_t cores = metrics.cpu_count();
  const std::string brand = metrics.cpu_brand();
  const MemoryFigures memory = metrics.memory();
  return json{{"cpu_cores", cores},
              {"cpu_brand", brand},
              {"total_ram_mb", memory.total_bytes / kBytesPerMebibyte},
              {"free_ram_mb", memory.available_bytes / kBytesPerMebibyte},
              {"disk_free_gb", 0.0},
              {"is_apple_silicon", is_apple_silicon(brand)}};
}

boost::asio::awaitable<json> handle_resource_hardware(const MethodCall&) {
  co_return hardware_facts(*system_metrics());
}

boost::asio::awaitable<json> handle_resource_estimate(const MethodCall& call) {
  const std::string description = param_text(call.params, "description").value_or("");
  const auto words = static_cast<std::int64_t>(count_words(description));
  const std::int64_t estimated_tokens = std::max(words * kTokensPerWord, kMinimumEstimatedTokens);

  std::int64_t budget = 0;
  std::int64_t used = 0;
  if (const std::optional<std::string> agent_id = param_text(call.params, "agent_id")) {
    try {
      std::tie(budget, used) = call.ctx.store->agent_token_budget(*agent_id);
    } catch (const std::exception&) {
      // An unknown agent or an unreadable row is no agent: an estimate without a budget is still an answer.
      budget = used = 0;
    }
  }
  const std::int64_t budget_remaining = remaining_budget(budget, used);
  // An agent without a budget (stored NULL, read as 0) is never over it, whatever it has used.
  const bool over_budget = budget >= 1 && estimated_tokens > budget_remaining;
  co_return json{{"estimated_tokens", estimated_tokens},
              {"estimated_cost_usd", static_cast<double>(estimated_tokens) * kUsdPerToken},
              {"budget_remaining", budget_remaining},
              {"over_budget", over_budget},
              {"suggestion", over_budget ? json("Consider using a smaller model tier") : json(nullptr)}};
}

}  // namespace guardian_core

// cost.summary: token use and cost per agent and model over the last day, week or month.
#include <nlohmann/json.hpp>

#include "api/methods/handlers.hpp"
#include "guardian_core/context/context.hpp"

namespace guardian_core {

namespace {

using json = nlohmann::json;

std::int64_t period_days(std::string_view period) {
  if (period == "week") return 7;
  if (period == "month") return 30;
  return 1;  // "day", and any period the daemon does not know
}

}  // namespace

boost::asio::awaitable<json> handle_cost_summary(const MethodCall& call) {
  const std::string period = param_text(call.params, "period").value_or("day");
  const std::vector<DailyCostRecord> rows = call.ctx.store->query_daily_cost(period_days(period));
  std::int64_t total_input = 0;
  std::int64_t total_output = 0;
  // From positive zero: a window without usage costs 0.0, not the -0.0 that floating addition's neutral element
  // would give.
  double total_cost = 0.0;
  for (const DailyCostRecord& row : rows) {
    total_input += row.input_tokens;
    total_output += row.output_tokens;
    total_cost += row.cost_usd;
  }
  co_return json{{"period", period},
              {"total_input_tokens", total_input},
              {"total_output_tokens", total_output},
              {"total_cost_usd", total_cost},
              {"by_agent", rows}};
}

}  // namespace guardian_core

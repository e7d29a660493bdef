// Precompiled for every translation unit of the core, the executable's library and the unit tests: Asio (which
// most units reach through the task, pool and method headers), the JSON library and fmt. Beast is left to the
// few units that speak HTTP or WebSocket, which include it themselves.
#pragma once

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

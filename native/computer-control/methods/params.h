// Readers of request parameters by name; a value of another JSON type counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace computer_control::methods {

std::optional<std::string> stringParam(const nlohmann::json &params, const char *name);
std::optional<int64_t> wholeParam(const nlohmann::json &params, const char *name);
const nlohmann::json *objectParam(const nlohmann::json &params, const char *name);

}  // namespace computer_control::methods

#include "methods/params.h"

#include "protocol/request.h"

namespace computer_control::methods {

std::optional<std::string> stringParam(const nlohmann::json &params, const char *name) {
  auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> wholeParam(const nlohmann::json &params, const char *name) {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return protocol::wholeNumber(*it);
}

const nlohmann::json *objectParam(const nlohmann::json &params, const char *name) {
  auto it = params.find(name);
  if (it == params.end() || !it->is_object()) return nullptr;
  return &*it;
}

}  // namespace computer_control::methods

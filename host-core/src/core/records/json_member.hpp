#pragma once
// The one lookup every reader of loose JSON input starts from.
#include <string_view>

#include <nlohmann/json.hpp>

namespace host::records {

// The member `name` of an object, or null when the value is no object or lacks it.
inline const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace host::records

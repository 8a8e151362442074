// One request line: the envelope checks that decide whether a line is answered at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace computer_control::protocol {

struct Request {
  int64_t id;
  std::string method;
  nlohmann::json params;  // always an object
};

// Nothing when the line is to be dropped without an answer.
std::optional<Request> parseRequest(std::string_view line);

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string validUtf8(std::string_view bytes);

// A JSON number with a whole value in the signed 64-bit range.
std::optional<int64_t> wholeNumber(const nlohmann::json &value);

}  // namespace computer_control::protocol

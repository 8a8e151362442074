// Requests through the real loop pieces against a fake desktop, answers read back as JSON.
#pragma once

#include <string>
#include <vector>

#include "fake_platform.h"
#include "methods/handlers.h"
#include "protocol/output.h"
#include "protocol/request.h"

namespace computer_control::testing {

struct Harness {
  FakePlatform platform;
  std::vector<std::string> lines;
  protocol::Output out{[this](const std::string &l) { lines.push_back(l); }};
  methods::Context ctx{platform, out};

  // The answer to one request line; null when the line gets none.
  nlohmann::json send(const std::string &line) {
    size_t before = lines.size();
    if (auto request = protocol::parseRequest(line)) methods::dispatch(ctx, *request);
    if (lines.size() == before) return nullptr;
    EXPECT_EQ(lines.size(), before + 1) << "one answer line a request";
    EXPECT_EQ(lines.back().back(), '\n');
    return nlohmann::json::parse(lines.back());
  }
  nlohmann::json call(const std::string &method, nlohmann::json params = nlohmann::json::object()) {
    return send(nlohmann::json{{"id", 1}, {"method", method}, {"params", params}}.dump());
  }
};

inline nlohmann::json errorOf(const std::string &code, const std::string &message) {
  return {{"code", code}, {"message", message}};
}

}  // namespace computer_control::testing

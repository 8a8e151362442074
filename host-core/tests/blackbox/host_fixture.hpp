#pragma once
// A test fixture that talks to one built host over its pipes: numbered requests, their
// answers found by id, and the result member of an answer that must succeed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "blackbox/host_process.hpp"

namespace host::test {

class HostFixture : public ::testing::Test {
 protected:
  // Starts the host on `data_dir` and completes its handshake.
  void start_host(const std::string& data_dir) {
    host_ = std::make_unique<HostProcess>(HostOptions{{{"YORL_VODE_DATA_DIR", data_dir}}, {}, {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }

  // The answer to this request; notifications that come before it wait for read_json.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
    const int id = ++id_;
    host_->send_json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    // A loaded machine may take many seconds to answer; the wait ends with the answer.
    auto answer = host_->read_answer(id, std::chrono::seconds(60));
    EXPECT_TRUE(answer.has_value()) << method;
    return answer.value_or(nlohmann::json::object());
  }

  nlohmann::json result(const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
    nlohmann::json answer = call(method, params);
    EXPECT_TRUE(answer.contains("result")) << method << " " << answer.dump();
    return answer.value("result", nlohmann::json::object());
  }

  TempDir tmp_;
  std::unique_ptr<HostProcess> host_;
  int id_ = 0;
};

}  // namespace host::test

#pragma once
// A host with configuration sync in view: its data folder, the stored settings row read and
// written with the sqlite3 program, and failures checked by integer, errorCode and message.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "blackbox/host_fixture.hpp"

namespace host::test {

class ConfigSyncHost : public HostFixture {
 protected:
  std::string data() const { return tmp_ / "data"; }
  // The notifications a syncNow sends, then its answer.
  std::pair<std::vector<nlohmann::json>, nlohmann::json> sync_now() {
    const int id = ++id_;
    host_->send_json({{"jsonrpc", "2.0"}, {"id", id}, {"method", "configSync.syncNow"}, {"params", nlohmann::json::object()}});
    std::vector<nlohmann::json> notes;
    auto answer = host_->read_answer(id, std::chrono::seconds(60), &notes);
    EXPECT_TRUE(answer.has_value());
    return {std::move(notes), answer.value_or(nlohmann::json::object())};
  }

  void sql(const std::string& statement) {
    const std::string command = "sqlite3 '" + data() + "/kiv.sqlite' \"" + statement + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << statement;
  }
  // The settings row as stored, or "" when there is none.
  std::string stored_row() {
    const std::string out = tmp_ / "row.txt";
    const std::string command = "sqlite3 '" + data() + "/kiv.sqlite' \"SELECT value_json FROM kv WHERE ns = 'configSyncS3' "
                                "AND key = 'config'\" > '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string text = read_all(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  void store(const nlohmann::json& row) {
    std::string text = row.dump();
    std::string quoted;
    for (char c : text) quoted += c == '\'' ? std::string("''") : c == '"' ? std::string("\\\"") : std::string(1, c);
    sql("INSERT OR REPLACE INTO kv (ns, key, value_json, updated_at) VALUES ('configSyncS3', 'config', '" + quoted + "', 0)");
  }
  void expect_error(const nlohmann::json& answer, int code, const std::string& error_code, const std::string& message) {
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], code);
    EXPECT_EQ(answer["error"]["data"]["errorCode"], error_code);
    EXPECT_EQ(answer["error"]["message"], message);
  }
  void write_file(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

}  // namespace host::test

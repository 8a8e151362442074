#include <gtest/gtest.h>
#include <sqlite3.h>

#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

using Json = nlohmann::json;

// Rows of "kind|session|payload", oldest first, read beside the running host.
std::vector<std::string> audit_rows(const std::string& data_dir) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2((data_dir + "/kiv.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return rows;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT kind || '|' || COALESCE(session_id, '-') || '|' || payload_json FROM audit_log ORDER BY id",
                     -1, &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW) rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

class AuditRequests : public HostFixture {
 protected:
  void SetUp() override { start_host(tmp_.path()); }
};

TEST_F(AuditRequests, AppendStoresTheRedactedPayload) {
  EXPECT_EQ(result("audit.append", {{"kind", "k1"},
                                    {"payload", {{"apiKey", "abc"},
                                                 {"note", "see https://u:pw@h.example/x and Bearer abcdefgh1"}}}}),
            (Json{{"ok", true}}));
  EXPECT_EQ(result("audit.append"), (Json{{"ok", true}}));
  EXPECT_EQ(result("audit.append", {{"kind", 5}, {"sessionId", "s9"}, {"payload", nullptr}}), (Json{{"ok", true}}));
  EXPECT_EQ(audit_rows(tmp_.path()),
            (std::vector<std::string>{
                R"(k1|-|{"apiKey":"***REDACTED***","note":"see https://***:***@h.example/x and Bearer ***REDACTED***"})",
                "custom|-|{}", "custom|s9|null"}));
}

}  // namespace
}  // namespace host::test

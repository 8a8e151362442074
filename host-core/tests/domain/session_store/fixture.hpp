/*
 * Shared base for the session store tests: SetUp opens the database inside the temporary
 * directory, rows are then seeded through plain SQL and transcripts through the store's own
 * append, and both land under the same data directory that ctx hands to the code under test.
 */
#pragma once
// A real database in a temporary data directory, with small helpers to seed and read rows.
#include <gtest/gtest.h>

#include <string>

#include "stores/db/database.hpp"
#include "stores/db/steps.hpp"
#include "core/records/transcript.hpp"
#include "domain/sessions/message_index.hpp"
#include "services/startup_services/startup_services.hpp"
#include "support/temp_dir.hpp"
#include "stores/transcripts/transcript.hpp"

namespace host::sessions::test {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::repositories::open_database(dir.path() + "/kiv.sqlite", startup_services::owner_open_options());
    ASSERT_TRUE(opened) << opened.error().chain();
    conn = std::move(*opened);
  }

  void exec(const std::string& sql) {
    auto n = conn.execute(db::migrations::StepSql::of(sql));
    // A failed ASSERT returns from this helper alone; the calling test runs on with the failure
    // recorded.
    ASSERT_TRUE(n) << sql << ": " << n.error().message;
  }
  // Extra columns and values are pasted in as they are, so each string must start with a comma, as
  // in ", mode" with ", 'chat'".
  void add_session(const std::string& id, const std::string& extra_columns = "", const std::string& extra_values = "",
                   std::int64_t updated_at = 0) {
    exec("INSERT INTO sessions (id, title, created_at, updated_at" + extra_columns + ") VALUES ('" + id +
         "', 'T', 0, " + std::to_string(updated_at) + extra_values + ")");
  }
  // ASSERT needs a void function, so a failed read is flagged with EXPECT and answered as -1.
  std::int64_t scalar(const std::string& sql) {
    auto v = conn.query_row(db::migrations::StepSql::of(sql), [](const db::Row& r) { return r.int64(0); });
    EXPECT_TRUE(v) << sql;
    return v ? *v : -1;
  }
  std::string text(const std::string& sql) {
    auto v = conn.query_row(db::migrations::StepSql::of(sql),
                             [](const db::Row& r) { return r.is_null(0) ? std::string("<null>") : r.text(0); });
    EXPECT_TRUE(v) << sql;
    return v ? *v : "<error>";
  }

  static records::MessageRecord entry(const std::string& id, const std::string& role, nlohmann::json blocks) {
    records::MessageRecord m;
    m.id = id;
    m.role = role;
    m.blocks = std::move(blocks);
    m.createdAt = "2024-01-01T00:00:00.000Z";
    return m;
  }
  static records::MessageRecord text_entry(const std::string& id, const std::string& text,
                                           const std::string& role = "user") {
    return entry(id, role, nlohmann::json::array({{{"type", "text"}, {"text", text}}}));
  }
  void write_transcript_line(const std::string& session, const records::MessageRecord& m) {
    auto ok = transcripts::append_messages(dir.path(), session, "2024-01-01T00:00:00.000Z", m);
    ASSERT_TRUE(ok) << ok.error().message;
  }

  // Members are destroyed in reverse order, so the connection goes before its directory. ctx is
  // built from conn before SetUp assigns the opened connection to that same object.
  host::test::TempDir dir;
  db::DbConnection conn;
  StoreContext ctx{conn, dir.path()};
};

}  // namespace host::sessions::test

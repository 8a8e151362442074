// Reading a plug-in's imported messages back, renaming, automatic titles and deletion.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "blackbox/plugin_sessions_host.hpp"

namespace host::test {
namespace {

namespace fsys = std::filesystem;

// Works on sessions that demo-a owns through import and uses demo-b as the plug-in that does not
// own them. The rate limit test needs no session, and the title test inserts most of its rows
// directly, because it needs title sources and prompts that it can choose freely.
class PluginSessionManagement : public PluginSessionsHost {
 protected:
  // demo-a's session of ten user messages m0..m8 and a last one of ten characters, one of four bytes.
  std::string import_ten() {
    json messages = json::array();
    for (int i = 0; i < 9; ++i)
      messages.push_back({{"role", "user"}, {"content", "m" + std::to_string(i)}, {"createdAt", "2024-05-01T08:30:00Z"}});
    // Nine letters and one four-byte character make 10 characters but 13 bytes, which lets the
    // contentLimit checks tell the two ways of counting apart.
    messages.push_back({{"role", "assistant"}, {"content", "abcdefghi\xF0\x9F\x98\x80"}, {"createdAt", "2024-05-01T08:31:00Z"}});
    return result("plugin.session.import", session("ten", {{"messages", messages}}))["sessionId"];
  }
  // The two ids are written after the caller's fields and so replace any given there. Requests
  // that should be refused go through error() with params of their own.
  json page(const std::string& id, json extra) {
    extra["pluginId"] = "demo-a";
    extra["sessionId"] = id;
    return result("plugin.session.listMessages", extra);
  }
  // A comma follows each item, so "m0,m1," shows both content and order, and an empty page gives
  // an empty string.
  static std::string contents(const json& page) {
    std::string out;
    for (const auto& item : page["items"]) out += item["content"].get<std::string>() + ",";
    return out;
  }
};

TEST_F(PluginSessionManagement, ListMessagesPagesTheTranscriptInEitherOrder) {
  const std::string id = import_ten();
  json first = page(id, {{"limit", 4}});
  EXPECT_EQ(contents(first), "m0,m1,m2,m3,");
  // The cursor is the position of the next message as decimal text: 0 + 4 gives "4", and the next
  // page of four gives "8".
  EXPECT_EQ(first["nextCursor"], "4");
  EXPECT_EQ(page(id, {{"limit", 4}, {"cursor", "4"}})["nextCursor"], "8");
  // From position 8 only two of the ten messages remain, so the page is short and carries no
  // cursor.
  json last = page(id, {{"limit", 4}, {"cursor", "8"}});
  EXPECT_EQ(last["items"].size(), 2u);
  EXPECT_FALSE(last.contains("nextCursor"));
  EXPECT_FALSE(page(id, {{"limit", 5}, {"cursor", "5"}}).contains("nextCursor"));  // ends at the last message
  // 10 is the first position past the end, and the other value is the largest unsigned 64-bit
  // number, where position plus limit must not wrap round to the start. Comparing the whole object
  // also proves that nextCursor is absent.
  for (const std::string cursor : {"10", "18446744073709551615"})
    EXPECT_EQ(page(id, {{"cursor", cursor}}), json({{"items", json::array()}})) << cursor;
  // In descending order the position counts from the newest message, so cursor 1 skips the
  // assistant's message and starts at m8.
  EXPECT_EQ(contents(page(id, {{"limit", 2}, {"order", "desc"}, {"cursor", "1"}})), "m8,m7,");
  // An order that is not text falls back to ascending, whereas the text "DESC" is refused further
  // down.
  EXPECT_EQ(contents(page(id, {{"limit", 1}, {"order", 1}})), "m0,");

  // A limit equal to the length in characters returns the content whole, although it has 13 bytes,
  // and the truncation mark is left out rather than sent as false.
  json whole = page(id, {{"limit", 1}, {"cursor", "9"}, {"contentLimit", 10}})["items"][0];
  EXPECT_EQ(whole["content"], "abcdefghi\xF0\x9F\x98\x80");
  EXPECT_FALSE(whole.contains("contentTruncated"));
  EXPECT_FALSE(whole.contains("tool"));
  EXPECT_EQ(whole["role"], "assistant");
  EXPECT_EQ(whole["origin"], "external");
  EXPECT_EQ(whole["createdAt"], "2024-05-01T08:31:00Z");
  // One less drops the four-byte character as a unit: the result ends after the ninth letter, with
  // no partial bytes that would make the JSON text invalid.
  json cut = page(id, {{"limit", 1}, {"cursor", "9"}, {"contentLimit", 9}})["items"][0];
  EXPECT_EQ(cut["content"], "abcdefghi");
  EXPECT_EQ(cut["contentTruncated"], true);

  // The imported tool message has the role " tool " and a private argument next to path. It reads
  // back with the role trimmed, the private argument gone, a null result because none was
  // imported, and a call id other than the imported c1.
  const std::string other = result("plugin.session.import", session("tool"))["sessionId"];
  json tool = page(other, json::object())["items"][1];
  EXPECT_EQ(tool["role"], "tool");
  EXPECT_EQ(tool["tool"]["name"], "read");
  EXPECT_EQ(tool["tool"]["status"], "success");
  EXPECT_EQ(tool["tool"]["args"], json({{"path", "a"}}));
  EXPECT_EQ(tool["tool"]["result"], nullptr);
  EXPECT_TRUE(tool["tool"]["callId"].is_string());
  EXPECT_NE(tool["tool"]["callId"], "c1");

  struct Case {
    json params;
    std::string message;
  } cases[] = {
      {{{"limit", 0}}, "LIMIT_EXCEEDED: limit must be 1..500"},
      {{{"limit", 501}}, "LIMIT_EXCEEDED: limit must be 1..500"},
      {{{"limit", "10"}}, "INVALID_PARAMS: limit must be a number"},
      {{{"contentLimit", 512001}}, "LIMIT_EXCEEDED: contentLimit must be 1..512000"},
      {{{"contentLimit", nullptr}}, "INVALID_PARAMS: contentLimit must be a number"},
      {{{"order", "DESC"}}, "INVALID_PARAMS: order must be asc or desc"},
      {{{"cursor", ""}}, "INVALID_PARAMS: cursor is invalid"},
      {{{"sessionId", " "}}, "INVALID_PARAMS: sessionId must not be empty"},
      {{{"sessionId", std::string(129, 's')}}, "LIMIT_EXCEEDED: sessionId exceeds 128 characters"},
      // Ownership is settled before the paging parameters are read.
      {{{"pluginId", "demo-b"}, {"limit", 0}}, "NOT_FOUND: session not found"},
  };
  // Each row is laid over valid params, so its field replaces the good value, including pluginId
  // and sessionId. Index 2 of error() is the message.
  for (auto c : cases) {
    json p = {{"pluginId", "demo-a"}, {"sessionId", id}};
    p.update(c.params);
    EXPECT_EQ(error("plugin.session.listMessages", p)[2], c.message) << c.params.dump();
  }

  // With the transcript file gone the session is still found, but its page is empty instead of an
  // error. Paging therefore depends on the file, not just on the database.
  fsys::remove(data() + "/sessions/" + id + ".jsonl");
  EXPECT_EQ(page(id, json::object()), json({{"items", json::array()}}));
}

// Follows one session through its life: renamed, trashed, purged and imported anew. The steps
// build on each other, so their order matters.
TEST_F(PluginSessionManagement, RenameTrashAndPurgeTouchOnlyTheOwnersSessions) {
  const std::string id = result("plugin.session.import", session("e1"))["sessionId"];
  const json own = {{"pluginId", "demo-a"}, {"sessionId", id}};
  json p = own;
  p["title"] = " Renamed ";
  EXPECT_EQ(result("plugin.session.rename", p), json({{"updated", true}}));
  // The title is stored trimmed, and the rename leaves the source as legacy, not as manual.
  EXPECT_EQ(sql("SELECT title, title_source FROM sessions WHERE id = '" + id + "'"), "Renamed|legacy");
  // 200 characters is the longest title accepted; one more is refused.
  p["title"] = std::string(200, 't');
  EXPECT_EQ(result("plugin.session.rename", p), json({{"updated", true}}));
  p["title"] = std::string(201, 't');
  EXPECT_EQ(error("plugin.session.rename", p), json({1002, "LIMIT_EXCEEDED", "LIMIT_EXCEEDED: title exceeds 200 characters"}));
  // The title is made valid again so that the foreign plug-in is the one reason left for the
  // refusal. The answer is the same as for a session that does not exist.
  p["title"] = "x";
  p["pluginId"] = "demo-b";
  EXPECT_EQ(error("plugin.session.rename", p), json({1007, "NOT_FOUND", "NOT_FOUND: session not found"}));

  // The mode is case-sensitive when it is text, while null further down selects the trash.
  json del = own;
  del["mode"] = "Purge";
  EXPECT_EQ(error("plugin.session.delete", del)[2], "INVALID_PARAMS: mode must be trash or purge");
  del["pluginId"] = "demo-b";
  del["mode"] = "purge";
  EXPECT_EQ(error("plugin.session.delete", del)[0], 1007);
  del["pluginId"] = "demo-a";
  del["mode"] = nullptr;  // trash
  EXPECT_EQ(result("plugin.session.delete", del), json({{"deleted", true}}));
  // The sqlite3 program prints NULL as empty text, so a non-empty answer means the deletion time
  // was set and the row was kept.
  EXPECT_NE(sql("SELECT deleted_at FROM sessions WHERE id = '" + id + "'"), "");
  // From here on the trashed session is hidden from its own plug-in: get, listMessages and rename
  // answer not found, and list leaves it out.
  EXPECT_EQ(error("plugin.session.get", own)[0], 1007);
  EXPECT_EQ(error("plugin.session.listMessages", own)[0], 1007);
  p = own;
  p["title"] = "x";
  EXPECT_EQ(error("plugin.session.rename", p)[0], 1007);
  EXPECT_EQ(result("plugin.session.list", {{"pluginId", "demo-a"}})["items"], json::array());
  // Trashing keeps the import origin, so the same external id still counts as imported and the
  // answer names the trashed session.
  EXPECT_EQ(result("plugin.session.import", session("e1")), json({{"imported", false}, {"sessionId", id}, {"skipped", true}}));

  del["mode"] = "purge";  // a trashed session can still be purged
  EXPECT_EQ(result("plugin.session.delete", del), json({{"deleted", true}}));
  // This test imported a single session, so three zeros mean that the purge left neither the
  // session, nor its messages, nor its import origin behind.
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM sessions) || ',' || (SELECT count(*) FROM messages) || ',' || "
                "(SELECT count(*) FROM session_import_origins)"),
            "0,0,0");
  EXPECT_FALSE(fsys::exists(data() + "/sessions/" + id + ".jsonl"));
  EXPECT_EQ(error("plugin.session.delete", del), json({1007, "NOT_FOUND", "NOT_FOUND: session not found"}));
  // With the origin purged the external id is free again, and the import creates a session under a
  // new id.
  json again = result("plugin.session.import", session("e1"));
  EXPECT_EQ(again["imported"], true);
  EXPECT_NE(again["sessionId"], id);
}

// The first 20 deletes are answered on their merits, and the 21st is refused with 1006 before the
// missing session matters. demo-b still gets the ordinary not found answer, because it has its own
// count.
TEST_F(PluginSessionManagement, DeletesAreRateLimitedPerPlugin) {
  const json unknown = {{"pluginId", "demo-a"}, {"sessionId", "missing"}};
  for (int i = 0; i < 20; ++i)  // refused deletes still count
    EXPECT_EQ(error("plugin.session.delete", unknown)[0], 1007);
  EXPECT_EQ(error("plugin.session.delete", unknown), json({1006, "RATE_LIMITED", "plugin delete rate exceeded"}));
  EXPECT_EQ(error("plugin.session.delete", {{"pluginId", "demo-b"}, {"sessionId", "missing"}})[0], 1007);
}

TEST_F(PluginSessionManagement, AutomaticTitlesReplaceOnlyTheTitleHandedOut) {
  // s1 and s4 keep a default title, s2 has only a blank prompt, s3 was named by hand.
  sql("INSERT INTO sessions (id, title, title_source, provider_id, model_id, created_at, updated_at) VALUES "
      "('s1', 'New chat', 'default', 'p', 'm', 1, 1), ('s2', 'New chat', 'default', NULL, NULL, 1, 1), "
      "('s3', 'Mine', 'manual', NULL, NULL, 1, 1), ('s4', 'Draft ', 'default', NULL, NULL, 1, 1);"
      "INSERT INTO messages (id, session_id, seq, role, text, created_at) VALUES "
      "('u1', 's1', 0, 'user', 'plan a trip', 1), ('a1', 's1', 1, 'assistant', 'where to?', 1), "
      "('u2', 's2', 0, 'user', '   ', 1), ('u3', 's3', 0, 'user', 'hi', 1), ('u4', 's4', 0, 'user', 'hi', 1)");
  // demo-b did not import s1 and still gets its context, so this request is not tied to import
  // ownership. The model key joins provider and model as "p/m".
  json context = result("plugin.session.autoTitleContext", {{"pluginId", "demo-b"}, {"sessionId", "s1"}});
  EXPECT_EQ(context, json({{"sessionId", "s1"},
                           {"expectedTitle", "New chat"},
                           {"userPrompt", "plan a trip"},
                           {"assistantReply", "where to?"},
                           {"modelKey", "p/m"}}));
  // A session without a usable context gives a null result, not an error, and an unknown id is
  // treated the same way.
  for (const std::string id : {"s2", "s3", "missing"})
    EXPECT_EQ(result("plugin.session.autoTitleContext", {{"pluginId", "demo-b"}, {"sessionId", id}}), nullptr) << id;

  // Returns the whole answer because the checks below look at both results and errors.
  const auto set = [&](const std::string& id, const std::string& expected, const std::string& title) {
    return call("plugin.session.setAutoTitle",
                {{"pluginId", "demo-b"}, {"sessionId", id}, {"expectedTitle", expected}, {"title", title}});
  };
  // The limit here is 80 characters, not the 200 of a rename. The refusal changes nothing, since
  // the valid call on s1 below still finds the old title.
  EXPECT_EQ(set("s1", "New chat", std::string(81, 't'))["error"]["message"],
            "session title must be at most 80 characters");
  // The expected title works as a compare-and-set guard: "New" is not the stored "New chat", so
  // nothing is written and the answer is updated false.
  EXPECT_EQ(set("s1", "New", "Trip")["result"], json({{"updated", false}}));
  EXPECT_EQ(set("s4", "Draft ", "Trip")["result"], json({{"updated", false}}));  // the expected title is trimmed
  EXPECT_EQ(set("s3", "Mine", "Trip")["result"], json({{"updated", false}}));
  // Both texts are trimmed: the first then equals the stored title, and the second is stored as
  // "Trip".
  EXPECT_EQ(set("s1", " New chat ", " Trip ")["result"], json({{"updated", true}}));
  EXPECT_EQ(sql("SELECT title, title_source FROM sessions WHERE id = 's1'"), "Trip|generated");
  // The expected title matches this time, but the source is now generated, no longer default, so a
  // title is generated at most once.
  EXPECT_EQ(set("s1", "Trip", "Again")["result"], json({{"updated", false}}));
  // The import stored its title trimmed as "Notes". The expected title therefore matches, and it
  // is the title's source that prevents the change.
  const std::string imported = result("plugin.session.import", session("e1"))["sessionId"];
  EXPECT_EQ(set(imported, "Notes", "Again")["result"], json({{"updated", false}}));
  EXPECT_EQ(set("s1", "", "x")["error"]["message"], "INVALID_PARAMS: expectedTitle must not be empty");
}

}  // namespace
}  // namespace host::test

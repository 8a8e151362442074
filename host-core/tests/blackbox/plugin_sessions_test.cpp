/*
 * Checks how plug-ins import sessions and read them back through get and list, singly and in
 * batches, against a real host with two loaded plug-ins. Requests start from one valid session
 * whose fields a test overrides, and results are confirmed through the answers, the transcript
 * files on disk and direct database statements. Imports are counted per plug-in, with separate
 * limits for single and batch requests, so the number of calls made under one plug-in id is itself
 * part of a test's design.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "blackbox/plugin_sessions_host.hpp"

namespace host::test {
namespace {

namespace fsys = std::filesystem;

using PluginSessions = PluginSessionsHost;

TEST_F(PluginSessions, ImportStoresOnceAndReadsBackForItsOwnerOnly) {
  // modelId is passed to show that it comes back as history only: below, bound.model stays false.
  json first = result("plugin.session.import", session("e1", {{"modelId", "m"}}));
  ASSERT_EQ(first["imported"], true);
  const std::string id = first["sessionId"];
  EXPECT_EQ(first, json({{"imported", true}, {"sessionId", id}, {"skipped", false}}));
  // The external id is trimmed before it is compared, so " e1 " finds the first import and returns
  // its id without storing again.
  EXPECT_EQ(result("plugin.session.import", session(" e1 ")),
            json({{"imported", false}, {"sessionId", id}, {"skipped", true}}));
  // The source belongs to the identity of an import: the same external id from another source is a
  // new session.
  EXPECT_NE(result("plugin.session.import", session("e1", {{"source", "other"}}))["sessionId"], id);

  const std::string transcript = read_all(data() + "/sessions/" + id + ".jsonl");
  // The transcript has one line more than the session has messages, 3 for 2.
  EXPECT_EQ(std::count(transcript.begin(), transcript.end(), '\n'), 3) << transcript;
  EXPECT_EQ(transcript.find("__kivSecret"), std::string::npos);
  EXPECT_EQ(transcript.find("\"c1\""), std::string::npos);  // the host keeps its own call id

  // The session id is trimmed too. The title and the source were imported with spaces around them
  // and come back without.
  json got = result("plugin.session.get", {{"pluginId", "demo-a"}, {"sessionId", " " + id + " "}});
  EXPECT_EQ(got["sessionId"], id);
  EXPECT_EQ(got["title"], "Notes");
  EXPECT_EQ(got["source"], "chat");
  EXPECT_EQ(got["externalId"], "e1");
  EXPECT_EQ(got["originKind"], "imported");
  EXPECT_EQ(got["messageCount"], 2);
  // The import gave 10:30 at +02:00. It reads back in UTC as 08:30, with milliseconds.
  EXPECT_EQ(got["createdAt"], "2024-05-01T08:30:00.000Z");
  EXPECT_EQ(got["updatedAt"], "2024-05-02T08:00:00.000Z");
  EXPECT_EQ(got["projectId"], nullptr);
  EXPECT_EQ(got["projectPath"], nullptr);
  EXPECT_EQ(got["bound"], json({{"model", false}, {"workspace", false}}));
  EXPECT_EQ(got["history"], json({{"modelId", "m"}, {"projectPath", nullptr}, {"providerId", nullptr}}));

  // A foreign session is answered exactly like a missing one, so the answer does not reveal that
  // it exists.
  EXPECT_EQ(error("plugin.session.get", {{"pluginId", "demo-b"}, {"sessionId", id}}),
            json({1007, "NOT_FOUND", "NOT_FOUND: session not found"}));
  EXPECT_EQ(result("plugin.session.list", {{"pluginId", "demo-b"}})["items"], json::array());
  // The params lack what an import needs, yet the answer is about the plug-in, so that check comes
  // before the session fields are read.
  for (const std::string method : {"plugin.session.get", "plugin.session.list", "plugin.session.import"})
    EXPECT_EQ(error(method, {{"pluginId", "nobody"}, {"sessionId", id}}),
              json({1001, "UNAUTHORIZED", "UNAUTHORIZED: plugin not installed or disabled"}))
        << method;
  EXPECT_EQ(error("plugin.session.get", {{"pluginId", 7}}), json({1002, "INVALID_PARAMS", "pluginId required"}));
}

TEST_F(PluginSessions, GetNamesTheProjectFolderAndReadsAnUnreadableOriginAsEmpty) {
  // The project row has to exist before the import, which refuses an unknown projectId.
  sql("INSERT INTO projects (id, path, name, created_at, last_opened_at) VALUES (7, '/work/p', 'p', 1, 1)");
  const std::string id = result("plugin.session.import", session("e1", {{"projectId", 7}}))["sessionId"];
  // A lone brace is not valid JSON. The request must still succeed, with the history fields read
  // as null, while the project data comes from elsewhere and stays intact.
  sql("UPDATE session_import_origins SET origin_json = '{' WHERE session_id = '" + id + "'");
  json got = result("plugin.session.get", {{"pluginId", "demo-a"}, {"sessionId", id}});
  EXPECT_EQ(got["projectId"], 7);
  EXPECT_EQ(got["projectPath"], "/work/p");
  EXPECT_EQ(got["bound"], json({{"model", false}, {"workspace", true}}));
  EXPECT_EQ(got["history"], json({{"modelId", nullptr}, {"projectPath", nullptr}, {"providerId", nullptr}}));
  EXPECT_EQ(got["modelId"], nullptr);
  EXPECT_EQ(result("plugin.session.list", {{"pluginId", "demo-a"}})["items"][0]["bound"]["workspace"], true);
}

TEST_F(PluginSessions, ImportRefusesInvalidSessionsAndWritesNothing) {
  const json tool_without_status = {
      {{"role", "tool"}, {"content", ""}, {"createdAt", "2024-05-01T08:30:00Z"}, {"toolName", "t"}, {"toolCallId", "c"}}};
  // The change is merged over an otherwise valid session, so a row breaks one rule. For example,
  // updatedAt 08:29:59Z lies one second before the default createdAt, which is 08:30:00Z once its
  // offset is applied. The last row nests nine objects, counting the params themselves, against a
  // limit of 8.
  struct Case {
    json change;
    std::string message;
  } cases[] = {
      {{{"source", "  "}}, "INVALID_PARAMS: source must not be empty"},
      {{{"title", std::string(201, 't')}}, "LIMIT_EXCEEDED: title exceeds 200 characters"},
      {{{"createdAt", " 2024-05-01T08:30:00Z"}}, "INVALID_PARAMS: createdAt must be RFC3339"},
      {{{"updatedAt", "2024-05-01T08:29:59Z"}}, "INVALID_PARAMS: createdAt must be at or before updatedAt"},
      {{{"messages", {{{"role", "Tool"}, {"content", ""}, {"createdAt", "2024-05-01T08:30:00Z"}}}}},
       "INVALID_PARAMS: unknown message role Tool"},
      {{{"messages", tool_without_status}}, "INVALID_PARAMS: message.toolStatus must be success or error"},
      {{{"messages", {{{"role", "user"}, {"content", ""}, {"createdAt", "2024-05-01T08:30:00Z"}, {"toolName", "x"}}}}},
       "INVALID_PARAMS: tool fields are only valid for tool messages"},
      {{{"messages",
         {{{"role", "user"}, {"content", ""}, {"createdAt", "2024-05-01T08:30:00Z"}},
          {{"role", "user"}, {"content", ""}, {"createdAt", "2024-05-01T08:29:59.999Z"}}}}},
       "INVALID_PARAMS: message timestamps must be monotonic"},
      {{{"projectId", 0}}, "INVALID_PARAMS: projectId must be a positive integer"},
      {{{"projectId", 99}}, "NOT_FOUND: project not found"},
      {{{"sourceLabel", nullptr}}, "INVALID_PARAMS: sourceLabel must be a string"},
      {{{"deep", {{"a", {{"b", {{"c", {{"d", {{"e", {{"f", {{"g", {{"h", 1}}}}}}}}}}}}}}}}}},
       "LIMIT_EXCEEDED: JSON depth exceeds 8"},
  };
  int n = 0;
  for (const auto& c : cases) {
    json p = session("bad", c.change);
    // Twelve cases take turns, six for each plug-in, which stays below the ten imports allowed to
    // one of them. With a single plug-in the last rows would get the rate error instead of their
    // own.
    p["pluginId"] = ++n % 2 ? "demo-a" : "demo-b";  // stays inside both rate windows
    json e = error("plugin.session.import", p);
    EXPECT_EQ(e[2], c.message) << c.change.dump();
    EXPECT_EQ(e[0], c.message.starts_with("NOT_FOUND") ? 1007 : 1002) << c.change.dump();
  }
  // Either outcome is accepted, no sessions folder at all or an empty one. What matters is that no
  // transcript was written.
  EXPECT_FALSE(fsys::exists(data() + "/sessions") && !fsys::is_empty(data() + "/sessions"));
}

TEST_F(PluginSessions, ImportsAreRateLimitedPerPlugin) {
  // Import number 3 has an empty title and is refused, yet the count is used up after these ten
  // calls, so r10 is the first to be turned away.
  for (int i = 0; i < 10; ++i)  // a failing import still counts
    call("plugin.session.import", session("r" + std::to_string(i), {{"title", i == 3 ? "" : "t"}}));
  EXPECT_EQ(error("plugin.session.import", session("r10")), json({1006, "RATE_LIMITED", "plugin import rate exceeded"}));
  // The same session succeeds under demo-b, and demo-a can still list, so the limit is neither
  // shared between plug-ins nor applied to reading.
  EXPECT_EQ(result("plugin.session.import", session("r10", {{"pluginId", "demo-b"}}))["imported"], true);
  EXPECT_TRUE(call("plugin.session.list", {{"pluginId", "demo-a"}}).contains("result"));
}

TEST_F(PluginSessions, ListPagesNewestFirstWithFilters) {
  // l0, l1 and l2 are updated on 3, 4 and 5 May, so the newest comes last in import order, and l0
  // alone has the source mail.
  for (int i = 0; i < 3; ++i)
    result("plugin.session.import",
           session("l" + std::to_string(i), {{"updatedAt", "2024-05-0" + std::to_string(3 + i) + "T00:00:00Z"},
                                             {"source", i == 0 ? "mail" : "chat"}}));
  json page = result("plugin.session.list", {{"pluginId", "demo-a"}, {"limit", 2}});
  ASSERT_EQ(page["items"].size(), 2u);
  EXPECT_EQ(page["items"][0]["externalId"], "l2");
  EXPECT_EQ(page["items"][1]["externalId"], "l1");
  // List items are shorter than what get returns: the history is left out.
  EXPECT_FALSE(page["items"][0].contains("history"));
  EXPECT_EQ(page["nextCursor"], "2");
  // A leading plus sign is accepted in a cursor. One of the three sessions is left after position
  // 2.
  json last = result("plugin.session.list", {{"pluginId", "demo-a"}, {"limit", 2}, {"cursor", "+2"}});
  EXPECT_EQ(last["items"].size(), 1u);
  EXPECT_FALSE(last.contains("nextCursor"));
  // The largest unsigned 64-bit value is a valid position past the end, while one more, in the
  // table below, no longer fits and is invalid.
  EXPECT_EQ(result("plugin.session.list", {{"pluginId", "demo-a"}, {"cursor", "18446744073709551615"}})["items"],
            json::array());
  EXPECT_EQ(result("plugin.session.list", {{"pluginId", "demo-a"}, {"source", " mail "}})["items"][0]["externalId"],
            "l0");
  // The bound is exclusive: l1 was updated exactly at midnight on 4 May and is left out.
  json after = result("plugin.session.list", {{"pluginId", "demo-a"}, {"updatedAfter", "2024-05-04T00:00:00Z"}});
  ASSERT_EQ(after["items"].size(), 1u);
  EXPECT_EQ(after["items"][0]["externalId"], "l2");
  // An updatedAfter that is not text is ignored and all three come back, while a null source or
  // cursor below is refused.
  EXPECT_EQ(result("plugin.session.list", {{"pluginId", "demo-a"}, {"updatedAfter", 5}})["items"].size(), 3u);

  // The type is checked before the range: 0 is a number outside 1..200, while -1 and 2.5 do not
  // even count as numbers here.
  struct Case {
    json params;
    std::string message;
  } cases[] = {
      {{{"limit", 0}}, "LIMIT_EXCEEDED: limit must be 1..200"},
      {{{"limit", -1}}, "INVALID_PARAMS: limit must be a number"},
      {{{"limit", 2.5}}, "INVALID_PARAMS: limit must be a number"},
      {{{"limit", "10"}}, "INVALID_PARAMS: limit must be a number"},
      {{{"cursor", nullptr}}, "INVALID_PARAMS: cursor must be a string"},
      {{{"cursor", "-1"}}, "INVALID_PARAMS: cursor is invalid"},
      {{{"cursor", ""}}, "INVALID_PARAMS: cursor is invalid"},
      {{{"cursor", "18446744073709551616"}}, "INVALID_PARAMS: cursor is invalid"},
      {{{"source", nullptr}}, "INVALID_PARAMS: source must be a string"},
      {{{"updatedAfter", "2024-05-04T00:00:00Z "}}, "INVALID_PARAMS: updatedAfter must be RFC3339"},
  };
  for (auto c : cases) {
    c.params["pluginId"] = "demo-a";
    EXPECT_EQ(error("plugin.session.list", c.params)[2], c.message) << c.params.dump();
  }
}

TEST_F(PluginSessions, BatchImportsSkipEachOnItsOwnOrFailAsAWhole) {
  // In a batch the plug-in and the source are given once for all sessions, so they are removed
  // from the elements.
  const auto element = [](const std::string& external, json extra = json::object()) {
    json s = session(external, extra);
    for (const char* key : {"pluginId", "source"}) s.erase(key);
    return s;
  };
  const json base = {{"pluginId", "demo-a"}, {"source", "chat"}};
  json p = base;
  p["mode"] = "fail";
  // Two equal external ids within one batch count as a conflict for both elements, not just for
  // the second, and in fail mode nothing is imported.
  p["sessions"] = {element("d1"), element("d1")};
  json refused = result("plugin.session.importBatch", p);
  EXPECT_EQ(refused["failed"], 2);
  EXPECT_EQ(refused["imported"], 0);
  for (const auto& item : refused["results"]) {
    EXPECT_EQ(item["errorCode"], "CONFLICT");
    EXPECT_EQ(item["errorMessage"], "duplicate externalId in batch");
    EXPECT_EQ(item["sessionId"], nullptr);
  }
  // base doubles as list params: its source acts as a filter for the sessions the batch would have
  // created.
  EXPECT_EQ(result("plugin.session.list", base)["items"], json::array());

  // In fail mode one bad element refuses the whole batch, and the valid neighbours a and c carry
  // the same message as b.
  p["sessions"] = {element("a"), element("b", {{"title", ""}}), element("c")};
  json none = result("plugin.session.importBatch", p);
  EXPECT_EQ(none["failed"], 3);
  for (const auto& item : none["results"]) EXPECT_EQ(item["errorMessage"], "title must not be empty");

  p["mode"] = 7;  // not a text: skip
  // The same three sessions now succeed one by one: a and c are stored, b alone fails, and the
  // results keep the order of the request.
  json some = result("plugin.session.importBatch", p);
  EXPECT_EQ(some["imported"], 2);
  EXPECT_EQ(some["failed"], 1);
  EXPECT_EQ(some["results"][1]["errorCode"], "INVALID_PARAMS");
  EXPECT_EQ(some["results"][2]["status"], "imported");

  p["mode"] = "fail";
  // " a " is trimmed and meets the session stored above. z would be new, but it shares the failure
  // because the mode is fail.
  p["sessions"] = {element(" a "), element("z")};
  json again = result("plugin.session.importBatch", p);
  EXPECT_EQ(again["results"][1]["errorMessage"], "externalId already exists");

  p["sessions"] = {element(" y ")};
  json whole = result("plugin.session.importBatch", p);
  EXPECT_EQ(whole["imported"], 1);
  EXPECT_EQ(whole["results"][0]["externalId"], "y");
  // The three are a, c and y. The refused batches, z among them, left nothing behind.
  EXPECT_EQ(result("plugin.session.list", base)["items"].size(), 3u);

  // This is the sixth batch request of demo-a, after five that were answered, refused ones
  // included. The sessions field is missing here as well, but the rate is checked first.
  EXPECT_EQ(error("plugin.session.importBatch", base),
            json({1006, "RATE_LIMITED", "plugin batch import rate exceeded"}));
  // demo-b has its own batch count, so the checks of the parameters can be reached again.
  p["pluginId"] = "demo-b";
  p["mode"] = "Skip";
  EXPECT_EQ(error("plugin.session.importBatch", p)[2], "INVALID_PARAMS: mode must be skip or fail");
  // The mode is still the refused "Skip", but the message now concerns the sessions, so their type
  // is checked before the mode.
  p.erase("sessions");
  EXPECT_EQ(error("plugin.session.importBatch", p)[2], "INVALID_PARAMS: sessions must be an array");
}

}  // namespace
}  // namespace host::test

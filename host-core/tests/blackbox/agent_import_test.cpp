/*
 * Runs a host process and tests importing from another agent through its requests: import jobs
 * with their items, origin records, memory documents and undo. Each test sends requests and
 * compares the replies, and where a reply is not enough it looks at the database or at the files
 * in the data folder. Jobs follow one path: begin, post items, set a status or finish, then undo.
 * Many expected values depend on earlier steps of the same test, so the order of the calls
 * matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/base/digest.hpp"
#include "blackbox/described.hpp"
#include "blackbox/host_fixture.hpp"
#include "core/records/agent_import_answers.hpp"

namespace host::test {
namespace {

using nlohmann::json;
namespace fsys = std::filesystem;

class AgentImport : public HostFixture {
 protected:
  // The data folder is made before the host starts, and the handshake has to succeed before a test
  // sends its own requests.
  void SetUp() override {
    fsys::create_directories(tmp_ / "data");
    host_ = std::make_unique<HostProcess>(
        HostOptions{{{"YORL_VODE_DATA_DIR", data()}, {"YORL_VODE_AGENTS_DIR", tmp_ / "agents"}}, {}, {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }
  std::string data() const { return tmp_ / "data"; }
  // code, errorCode and message of a refused request.
  json error(const std::string& method, const json& params) {
    // The result is a three-element array, which is why tests index it with [0] or [2]. A request
    // that unexpectedly succeeds gives 0 and two empty strings, so the comparison fails instead of
    // throwing.
    json e = call(method, params).value("error", json::object());
    return {e.value("code", 0), e.value("data", json::object()).value("errorCode", ""), e.value("message", "")};
  }
  // Needs the sqlite3 command-line tool. The statement sits inside double quotes in a shell
  // command, so it may use single quotes but not double ones. Columns come back joined by "|" and
  // rows by newlines; a failed statement shows only as missing output.
  std::string sql(const std::string& statement) {
    const std::string cmd = "sqlite3 '" + data() + "/kiv.sqlite' \"" + statement + "\"";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Valid defaults, with the fields of `extra` laid over them. There is no clientRequestId unless
  // the test gives one.
  json begin(json extra = json::object()) {
    json p = {{"sourceId", "builtin.codex"}, {"adapterVersion", "1"}, {"scanToken", "t"}, {"conflictPolicy", "skip"}};
    p.update(extra);
    return result("agentImport.job.begin", p)["job"];
  }
  // Posts a finished memory item unless `extra` says otherwise, and expects it to be accepted;
  // posting a key again updates that item.
  void item(const std::string& job, const std::string& key, json extra) {
    json p = {{"jobId", job}, {"itemKey", key}, {"unit", "memory"}, {"status", "done"}};
    p.update(extra);
    EXPECT_EQ(result("agentImport.job.item", p), json({{"ok", true}}));
  }
  // Sends a batch of one and returns the answer for that document.
  json import_doc(json doc) { return result("userMemory.import", {{"documents", json::array({doc})}})["documents"][0]; }
};

TEST_F(AgentImport, JobsBeginOnceAndRefuseBadInput) {
  json job = begin({{"clientRequestId", "r1"}, {"totalItems", 5}});
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["phase"], "queued");
  EXPECT_EQ(job["selection"], nullptr);
  EXPECT_EQ(job["items"], json::array());
  // The repeated clientRequestId finds the first job: the other source and the count of 9 are
  // ignored, and this shorter answer leaves out the items.
  json again = begin({{"clientRequestId", "r1"}, {"sourceId", "other"}, {"totalItems", 9}});
  EXPECT_EQ(again["id"], job["id"]);
  EXPECT_EQ(again["totalItems"], 5);
  EXPECT_FALSE(again.contains("items"));
  // Without a clientRequestId, two equal requests make two jobs.
  EXPECT_NE(begin()["id"], begin()["id"]);
  // 64 characters but 192 bytes, accepted: the limit of 64 counts characters, not bytes.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\u20ac";  // three bytes each
  EXPECT_EQ(begin({{"sourceId", wide}})["sourceId"], wide);

  const json base = {{"sourceId", "s"}, {"adapterVersion", "1"}, {"scanToken", "t"}, {"conflictPolicy", "skip"}};
  // Each case spoils one field of a valid request. The long values are one past their limits (65,
  // 5001, 129), a sourceId of only spaces counts as empty, and "Skip" shows that policies are
  // case-sensitive.
  struct Case {
    json change;
    json expected;
  } cases[] = {
      {{{"sourceId", "  "}}, {1002, "INVALID_PARAMS", "INVALID_PARAMS: sourceId must be 1..64 characters"}},
      {{{"sourceId", std::string(65, 'a')}}, {1002, "INVALID_PARAMS", "INVALID_PARAMS: sourceId must be 1..64 characters"}},
      {{{"scanToken", ""}}, {1002, "INVALID_PARAMS", "INVALID_PARAMS: scanToken must be 1..256 characters"}},
      {{{"conflictPolicy", "Skip"}}, {1002, "INVALID_PARAMS", "INVALID_PARAMS: unknown conflictPolicy \"Skip\""}},
      {{{"totalItems", 5001}}, {1003, "LIMIT_EXCEEDED", "LIMIT_EXCEEDED: job items must be 0..=5000"}},
      {{{"clientRequestId", std::string(129, 'c')}},
       {1002, "INVALID_PARAMS", "INVALID_PARAMS: clientRequestId exceeds 128 characters"}},
  };
  for (const auto& c : cases) {
    json p = base;
    p.update(c.change);
    EXPECT_EQ(error("agentImport.job.begin", p), c.expected) << c.change.dump();
  }
  EXPECT_EQ(error("agentImport.job.begin", {{"sourceId", "s"}})[0], 1002);
}

TEST_F(AgentImport, ItemsUpsertRecountAndStatusesMoveTheJob) {
  // The job declares 2 items but three keys follow, so the total read back below is 3.
  const std::string job = begin({{"totalItems", 2}})["id"];
  item(job, "a", {{"displayName", "First"}, {"previous", {{"v", 1}}}, {"conflict", "name_collision"}});
  // The second post for "a" changes its status and error code, while the unit, display name and
  // previous snapshot of the first post stay. The conflict reads "none" afterwards, as this post
  // names none.
  item(job, "a", {{"unit", "skills"}, {"displayName", "Second"}, {"status", "failed"}, {"errorCode", "E"}});
  item(job, "b", {{"status", "skipped"}});
  item(job, "c", {{"status", "pending"}});
  EXPECT_EQ(sql("SELECT unit, display_name, previous_json, conflict FROM import_job_items WHERE item_key = 'a'"),
            "memory|First|{\"v\":1}|none");
  EXPECT_EQ(result("agentImport.job.status", {{"jobId", job}, {"status", "running"}}), json({{"ok", true}}));
  // Setting the job to running moves the phase to "reading". The counts come from the items: "a"
  // failed, "b" skipped and "c" still pending, which makes 3 in total.
  json got = result("agentImport.job.get", {{"jobId", job}})["job"];
  EXPECT_EQ(got["phase"], "reading");
  EXPECT_EQ(got["totalItems"], 3);
  EXPECT_EQ(got["failedItems"], 1);
  EXPECT_EQ(got["skippedItems"], 1);
  EXPECT_EQ(got["items"][0], json({{"key", "a"}, {"unit", "memory"}, {"title", "First"}, {"status", "failed"},
                                   {"errorCode", "E"}}));
  // Posted without a display name, so the key serves as title.
  EXPECT_EQ(got["items"][1]["title"], "b");

  json done = result("agentImport.job.finish", {{"jobId", job}, {"status", "completed_with_errors"},
                                                {"errorCode", "X"}, {"errorMessage", "partly"}})["job"];
  EXPECT_EQ(done["phase"], "done");
  EXPECT_EQ(done["errorMessage"], "partly");
  EXPECT_TRUE(done.contains("finishedAt"));
  // A limit of 0 still returns the job, and the next call shows that a limit given as a string is
  // accepted too.
  EXPECT_EQ(result("agentImport.jobs.list", {{"sourceId", "builtin.codex"}, {"limit", 0}})["jobs"].size(), 1u);
  EXPECT_FALSE(result("agentImport.jobs.list", {{"limit", "10"}})["jobs"][0].contains("items"));

  EXPECT_EQ(error("agentImport.job.status", {{"jobId", job}, {"status", "Done"}}),
            json({1002, "INVALID_PARAMS", "INVALID_PARAMS: unknown status \"Done\""}));
  EXPECT_EQ(error("agentImport.job.status", {{"jobId", "nope"}, {"status", "running"}}),
            json({1004, "NOT_FOUND", "NOT_FOUND: import job"}));
  EXPECT_EQ(error("agentImport.job.finish", {{"jobId", "nope"}, {"status", "failed"}}),
            json({1004, "NOT_FOUND", "NOT_FOUND: import job"}));
  // Asking for an unknown job answers null, while changing its status or finishing it is NOT_FOUND
  // and adding an item to it fails with code 1000.
  EXPECT_EQ(result("agentImport.job.get", {{"jobId", "nope"}}), json({{"job", nullptr}}));
  EXPECT_EQ(error("agentImport.job.item", {{"jobId", "nope"}, {"itemKey", "k"}, {"unit", "memory"}, {"status", "done"}})[0],
            1000);
  // The string alone is exactly 256 KiB (262144 bytes); the two quotes of its JSON form make it
  // 262146, over the limit.
  EXPECT_EQ(error("agentImport.job.item", {{"jobId", job}, {"itemKey", "k"}, {"unit", "memory"}, {"status", "done"},
                                           {"previous", std::string(262144, 'p')}}),
            json({1003, "LIMIT_EXCEEDED", "LIMIT_EXCEEDED: previous snapshot exceeds 256 KiB"}));
  EXPECT_EQ(error("agentImport.job.get", json::object()), json({1002, "INVALID_PARAMS", "jobId required"}));
}

TEST_F(AgentImport, OriginsKeepOneRowPerTargetAndSessionsGetAPluginOrigin) {
  const std::string job = begin()["id"];
  const std::string session = result("session.create", json::object())["session"]["id"];
  // Varies only the key and target of an origin; source, unit, fingerprint and job stay the same.
  auto record = [&](const std::string& ext, const std::string& kind, const std::string& target) {
    return result("agentImport.origin.record", {{"sourceId", "builtin.codex"}, {"unit", "tasks"}, {"externalId", ext},
                                                {"targetKind", kind}, {"targetId", target}, {"fingerprint", "f"},
                                                {"jobId", job}});
  };
  record("e1", "memory", "memory/a.md");
  record("e2", "memory", "memory/a.md");  // the same target under a new key replaces the old row
  record("e3", "session", session);
  // A session target also gets a row in a second table, where the label "codex" is the source id
  // without its "builtin." prefix.
  EXPECT_EQ(sql("SELECT plugin_id, source_label, origin_json FROM session_import_origins WHERE external_id = 'e3'"),
            "builtin.agent-import|codex|{\"fingerprint\":\"f\",\"jobId\":\"" + job + "\"}");
  // A session carries one plug-in origin: the second fails whole, the first stays recorded.
  EXPECT_EQ(error("agentImport.origin.record", {{"sourceId", "builtin.codex"}, {"unit", "tasks"}, {"externalId", "e4"},
                                                {"targetKind", "session"}, {"targetId", session}, {"fingerprint", "f"},
                                                {"jobId", job}})[0],
            1000);
  // e1 gave way to e2, which has the same target, and the refused e4 left no row here either.
  EXPECT_EQ(sql("SELECT external_id FROM import_object_origins ORDER BY external_id"), "e2\ne3");
  EXPECT_EQ(error("agentImport.origin.record", {{"sourceId", "s"}, {"unit", "tasks"}}),
            json({1002, "INVALID_PARAMS", "externalId required"}));
}

TEST_F(AgentImport, MemoryDocumentsTakeSafeNamesAndStayInTheirFolder) {
  // A run of unwanted characters becomes one "-", and ".md" is added unless the name ends in it in
  // any case: "My Notes!!.txt" gives "My-Notes-.txt.md". Only the part after the last slash or
  // backslash counts. A name with nothing left becomes "memory.md", so the empty name, coming
  // after "...", finds that taken and gets "memory-2.md". The 200 letters are cut to 117, which
  // makes 120 with the ending.
  struct Named {
    std::string name, file;
  } names[] = {{"My Notes!!.txt", "My-Notes-.txt.md"}, {"../secret", "secret.md"}, {"a\\c d", "c-d.md"},
               {"...", "memory.md"},                  {"", "memory-2.md"},         {"Plan.MD", "Plan.MD"},
               {std::string(200, 'n'), std::string(117, 'n') + ".md"}};
  for (const auto& n : names) {
    json r = import_doc({{"name", n.name}, {"content", "c:" + n.name}});
    EXPECT_EQ(r["relativePath"], "memory/" + n.file) << n.name;
    EXPECT_EQ(r["sha256"], base::sha256_hex("c:" + n.name));
  }
  // Same content again is skipped; other content under a taken name gets the next number.
  EXPECT_EQ(import_doc({{"name", "Plan.MD"}, {"content", "c:Plan.MD"}})["status"], "skipped");
  // The number goes after the upper-case ending here, unlike in "memory-2.md".
  EXPECT_EQ(import_doc({{"name", "Plan.MD"}, {"content", "new"}})["relativePath"], "memory/Plan.MD-2.md");

  json at = import_doc({{"name", "x"}, {"content", "one"}, {"relativePath", "notes/a.md"}});
  EXPECT_EQ(at["relativePath"], "memory/notes/a.md");
  // With an explicit path, different content does not get a numbered name: the import is skipped
  // and the file keeps "one" until overwrite is set.
  EXPECT_EQ(import_doc({{"name", "x"}, {"content", "two"}, {"relativePath", "notes/a.md"}})["status"], "skipped");
  EXPECT_EQ(read_all(data() + "/memory/notes/a.md"), "one");
  EXPECT_EQ(import_doc({{"name", "x"}, {"content", "two"}, {"relativePath", "notes/a.md"}, {"overwrite", true}})["status"],
            "imported");
  EXPECT_EQ(read_all(data() + "/memory/notes/a.md"), "two");

  const std::string unsafe = "INVALID_PARAMS: memory relative path is unsafe";
  const std::string traversal = "INVALID_PARAMS: memory relative path contains traversal";
  // Each case overrides fields of a valid document. "Lpt3.txt" is a Windows device name, refused
  // in mixed case and with an extension; the deep path has nine parts; the content is one byte
  // over 1 MiB.
  struct Bad {
    json doc;
    std::string message;
  } bad[] = {
      {{{"relativePath", "a//b.md"}}, traversal},
      {{{"relativePath", "a/../b.md"}}, traversal},
      {{{"relativePath", "a/"}}, traversal},
      {{{"relativePath", "/a.md"}}, unsafe},
      {{{"relativePath", "a\\b.md"}}, unsafe},
      {{{"relativePath", ".hidden.md"}}, unsafe},
      {{{"relativePath", "what?.md"}}, unsafe},
      {{{"relativePath", "Lpt3.txt"}}, unsafe},
      {{{"relativePath", "a/b/c/d/e/f/g/h/i.md"}}, "INVALID_PARAMS: memory relative path is too deep"},
      {{{"relativePath", std::string(513, 'a')}}, "INVALID_PARAMS: memory relative path is empty or too long"},
      {{{"scope", "Global"}}, "INVALID_PARAMS: unknown memory scope \"Global\""},
      {{{"scope", "project"}, {"projectPath", "  "}}, "INVALID_PARAMS: projectPath is required for project memory"},
      {{{"content", std::string(1048577, 'x')}}, "LIMIT_EXCEEDED: memory document exceeds 1 MiB"},
  };
  for (const auto& b : bad) {
    json doc = {{"name", "n"}, {"content", "c"}};
    doc.update(b.doc);
    EXPECT_EQ(error("userMemory.import", {{"documents", json::array({doc})}})[2], b.message) << b.doc.dump();
  }
  // Number 0 is not covered by the device-name rule, so "com0.md" is imported.
  EXPECT_EQ(import_doc({{"name", "com0"}, {"content", "c"}, {"relativePath", "com0.md"}})["status"], "imported");
  EXPECT_EQ(result("userMemory.import", json::object()), json({{"documents", json::array()}}));
  // 201 copies of one document, one over the limit.
  EXPECT_EQ(error("userMemory.import", {{"documents", json(201, {{"name", "n"}, {"content", "c"}})}}),
            json({1003, "LIMIT_EXCEEDED", "LIMIT_EXCEEDED: at most 200 memory documents per import"}));

  // A linked folder or target never carries a write out of the memory folder.
  fsys::create_directories(tmp_ / "outside");
  fsys::create_directory_symlink(tmp_ / "outside", data() + "/memory/linked");
  // The target of this link does not exist, so the refusal cannot depend on finding a file behind
  // it.
  fsys::create_symlink(tmp_ / "outside/t.md", data() + "/memory/t.md");
  for (const char* path : {"linked/a.md", "linked/deeper/a.md", "t.md"})
    EXPECT_EQ(error("userMemory.import", {{"documents", json::array({{{"name", "n"}, {"content", "c"}, {"relativePath", path}}})}}),
              json({1002, "INVALID_PARAMS", "INVALID_PARAMS: memory target is a symlink"}))
        << path;
  // Shows that no refused import created a file or a folder on the far side of the links.
  EXPECT_TRUE(fsys::is_empty(tmp_ / "outside"));
}

TEST_F(AgentImport, MemoryUndoRemovesOnlyUnchangedDocumentsUnderMemory) {
  json r = import_doc({{"name", "My Notes!!.txt"}, {"content", "hello"}});
  json undo = {{"relativePath", r["relativePath"]}, {"sha256", r["sha256"]}};
  // The digest is compared case-sensitively: the same hash in upper case does not match, and the
  // file stays.
  json upper = undo;
  std::string digest = r["sha256"];
  for (auto& c : digest) c = static_cast<char>(std::toupper(c));
  upper["sha256"] = digest;
  EXPECT_EQ(result("userMemory.importUndo", upper), json({{"removed", false}}));
  // Edited content no longer has the recorded hash, so undo leaves it alone. Once the old text is
  // back the file is removed, and a repeated undo reports false rather than an error.
  write_all(data() + "/memory/My-Notes-.txt.md", "edited");
  EXPECT_EQ(result("userMemory.importUndo", undo), json({{"removed", false}}));
  write_all(data() + "/memory/My-Notes-.txt.md", "hello");
  EXPECT_EQ(result("userMemory.importUndo", undo), json({{"removed", true}}));
  EXPECT_EQ(result("userMemory.importUndo", undo), json({{"removed", false}}));

  // The requests against this file carry its correct hash, so only the path and file-type checks
  // can refuse them.
  const std::string registry = data() + "/plugins/registry.json";
  fsys::create_directories(data() + "/plugins");
  write_all(registry, "{}");
  const json escapes = {1002, "INVALID_PARAMS", "INVALID_PARAMS: memory relative path escapes its root"};
  EXPECT_EQ(error("userMemory.importUndo", {{"relativePath", "plugins/registry.json"}, {"sha256", base::sha256_hex("{}")}}), escapes);
  EXPECT_EQ(error("userMemory.importUndo", {{"relativePath", "memory/../plugins/registry.json"}, {"sha256", base::sha256_hex("{}")}}),
            escapes);
  // The link lies inside the memory folder and leads to content with a matching hash, yet it is
  // refused for not being a regular file.
  fsys::create_symlink(registry, data() + "/memory/reg.md");
  EXPECT_EQ(error("userMemory.importUndo", {{"relativePath", "memory/reg.md"}, {"sha256", base::sha256_hex("{}")}}),
            json({1002, "INVALID_PARAMS", "INVALID_PARAMS: memory target is not a regular file"}));
  fsys::create_directories(data() + "/memory/dir");
  EXPECT_EQ(error("userMemory.importUndo", {{"relativePath", "memory/dir"}, {"sha256", "x"}})[2],
            "INVALID_PARAMS: memory target is not a regular file");
  EXPECT_EQ(read_all(registry), "{}");
}

TEST_F(AgentImport, UndoRemovesUnchangedTargetsAndKeepsTheRest) {
  const std::string job = begin()["id"];
  json s = result("session.create", json::object())["session"];
  json kept = result("session.create", json::object())["session"];
  // Has to build the same text as the host: title, update time and message count joined by the
  // byte 0x1f. Otherwise the unchanged session s1 would be skipped instead of undone.
  auto fingerprint = [](const json& x) {
    return base::sha256_hex(x["title"].get<std::string>() + "\x1f" + x["updatedAt"].get<std::string>() + "\x1f" +
                  std::to_string(x["messageCount"].get<std::int64_t>()));
  };
  json doc = import_doc({{"name", "note"}, {"content", "n"}});
  json skill = result("skills.create", {{"skill", {{"name", "Review"}}}})["skill"];
  result("mcp.upsert", {{"server", {{"id", "gh"}, {"label", "Git"}, {"transport", "stdio"}, {"command", "node"}}}});
  const std::string server_file = tmp_ / "agents/servers/gh.json";

  // The items cover the different outcomes: s1, m1, k1 and c1 match their targets, s2 goes stale
  // through the rename below, k2 names an unknown level, p1 is a provider, and w1 is still
  // pending.
  item(job, "s1", {{"unit", "tasks"}, {"targetKind", "session"}, {"targetId", s["id"]}, {"fingerprint", fingerprint(s)}});
  item(job, "s2", {{"unit", "tasks"}, {"targetKind", "session"}, {"targetId", kept["id"]}, {"fingerprint", fingerprint(kept)}});
  item(job, "m1", {{"targetKind", "memory"}, {"targetId", doc["relativePath"]}, {"fingerprint", doc["sha256"]}});
  item(job, "k1", {{"unit", "skills"}, {"targetKind", "skill"}, {"targetId", "review"},
                   {"fingerprint", base::sha256_hex(read_all(skill["path"]))}});
  item(job, "k2", {{"unit", "skills"}, {"targetKind", "skill"}, {"targetId", "review"},
                   {"targetMeta", {{"level", "projects"}}}, {"fingerprint", "f"}});
  item(job, "c1", {{"unit", "connectors"}, {"targetKind", "connector"}, {"targetId", "gh"},
                   {"fingerprint", base::sha256_hex(read_all(server_file))}});
  item(job, "p1", {{"unit", "providers"}, {"targetKind", "provider"}, {"targetId", "x"}});
  item(job, "w1", {{"status", "pending"}, {"targetKind", "memory"}, {"targetId", doc["relativePath"]}});
  // Recorded under another source, but for the document that m1 removes; the empty origin list
  // further down shows that the row goes with its target.
  result("agentImport.origin.record", {{"sourceId", "src"}, {"unit", "memory"}, {"externalId", "m"}, {"targetKind", "memory"},
                                       {"targetId", doc["relativePath"]}, {"fingerprint", doc["sha256"]}, {"jobId", job}});
  // Must come after the fingerprint for s2 was taken, so that it no longer matches.
  result("session.rename", {{"id", kept["id"]}, {"title", "Changed"}});

  json out = result("agentImport.undo", {{"jobId", job}});
  expect_described<records::ImportUndoAnswer>(out);
  // Removed are s1, m1, k1 and c1; skipped are s2 and p1; failed is k2. The pending w1 is in none
  // of the counts, so they add up to 7 of 8 items.
  EXPECT_EQ(out["removed"], 4);
  EXPECT_EQ(out["skipped"], 2);
  EXPECT_EQ(out["failed"], 1);
  json statuses = json::object();
  for (const auto& i : out["items"]) statuses[i["key"].get<std::string>()] = i["status"];
  EXPECT_EQ(statuses, json({{"s1", "undone"}, {"s2", "undo_skipped"}, {"m1", "undone"}, {"k1", "undone"},
                            {"k2", "undo_skipped"}, {"c1", "undone"}, {"p1", "undo_skipped"}, {"w1", "pending"}}));
  // Items come back in the order they were posted, so index 4 is k2. It counts as failed although
  // its status is "undo_skipped"; the error fields tell it apart.
  EXPECT_EQ(out["items"][4]["errorCode"], "IMPORT_UNDO_FAILED");
  EXPECT_EQ(out["items"][4]["errorMessage"], "CAPABILITY_INVALID: unknown level \"projects\"");
  EXPECT_FALSE(fsys::exists(data() + "/" + doc["relativePath"].get<std::string>()));
  EXPECT_FALSE(fsys::exists(skill["path"].get<std::string>()));
  EXPECT_FALSE(fsys::exists(server_file));
  EXPECT_EQ(result("agentImport.origins.list", {{"sourceId", "src"}})["origins"], json::array());
  json list = result("session.list", json::object())["sessions"];
  // Stops the test here if the list has another size, since the next line reads its first entry.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], kept["id"]);

  json after = result("agentImport.job.get", {{"jobId", job}})["job"];
  EXPECT_EQ(after["status"], "undone");
  EXPECT_EQ(after["phase"], "done");
  // Undone items no longer count as done.
  EXPECT_EQ(after["doneItems"], 0);
  // A second undo removes nothing and returns the same item results, including the stored error of
  // k2.
  json again = result("agentImport.undo", {{"jobId", job}});
  EXPECT_EQ(again["removed"], 0);
  EXPECT_EQ(again["items"], out["items"]);
  // An unknown job is not an error for undo: the answer has zero counts and no items.
  EXPECT_EQ(result("agentImport.undo", {{"jobId", "nope"}}),
            json({{"failed", 0}, {"items", json::array()}, {"jobId", "nope"}, {"removed", 0}, {"skipped", 0}}));
}

}  // namespace
}  // namespace host::test

/*
 * Sends userMemory.* and memorySuggestions.* requests to a running host and compares the answers
 * with the files under its data folder. The fixture creates that folder and starts the host on it
 * before each test. Refusals are read from the whole answer that call gives back, successes from
 * the inner object that result gives back. Several tests also write or link files behind the
 * host's back, to show that it works from what is on disk. Steps within a test build on each
 * other, so a later check often needs the note or setting left by an earlier one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

class MemoryRequests : public HostFixture {
 protected:
  // The initializer may use tmp_ because base class members are built before those of this class.
  std::string data = tmp_ / "data";
  void SetUp() override {
    stdfs::create_directories(data);
    start_host(data);
  }
  // Checks the three parts of a refusal: the number, the errorCode under data, and the text. The
  // answer must really hold an error, as operator[] on a const json cannot add a missing key.
  void expect_error(const json& answer, int code, const std::string& error_code, const std::string& message) {
    EXPECT_EQ(answer["error"]["code"], code) << answer.dump();
    EXPECT_EQ(answer["error"]["data"]["errorCode"], error_code) << answer.dump();
    EXPECT_EQ(answer["error"]["message"], message) << answer.dump();
  }
};

TEST_F(MemoryRequests, SettingsReadAndUpdate) {
  // The data folder has no settings file yet, so these are the defaults, with "0" as their
  // revision.
  EXPECT_EQ(result("userMemory.settings.get"),
            json::parse(R"({"revision":"0","settings":{"globalEnabled":true,"projectEnabled":true,"suggestionsEnabled":false}})"));
  // One field is sent; the other two must keep their values and still be written out.
  json updated = result("userMemory.settings.update", {{"suggestionsEnabled", true}});
  EXPECT_EQ(updated["settings"], json::parse(R"({"globalEnabled":true,"projectEnabled":true,"suggestionsEnabled":true})"));
  EXPECT_EQ(read_all(data + "/user-memory-settings.v1.json"),
            "{\n  \"globalEnabled\": true,\n  \"projectEnabled\": true,\n  \"suggestionsEnabled\": true\n}");
  // The 83 equals the byte length of the file text compared above: 2 + 25 + 26 + 29 + 1. Turning
  // one switch to false would make the text a byte longer, so this pattern fits these exact
  // settings.
  EXPECT_TRUE(std::regex_match(updated["revision"].get<std::string>(), std::regex("[0-9]{10,}-83"))) << updated.dump();
  EXPECT_EQ(result("userMemory.settings.get")["revision"], updated["revision"]);

  struct Case {
    json params;
    std::string message;
  };
  // An unknown key counts as no field at all, but a null is present and has the wrong type. With
  // two bad fields, globalEnabled is the one reported.
  for (const auto& c : std::vector<Case>{{json::object(), "memory settings contain no updatable fields"},
                                         {{{"other", true}}, "memory settings contain no updatable fields"},
                                         {{{"projectEnabled", nullptr}}, "projectEnabled must be boolean"},
                                         {{{"globalEnabled", "x"}, {"projectEnabled", 1}}, "globalEnabled must be boolean"}})
    expect_error(call("userMemory.settings.update", c.params), 1002, "USER_MEMORY_SETTINGS_INVALID", c.message);

  // The file is replaced while the host runs, so the next get must read the disk again instead of
  // answering from memory.
  write_all(data + "/user-memory-settings.v1.json", R"({"globalEnabled": "no"})");
  json broken = call("userMemory.settings.get");
  EXPECT_EQ(broken["error"]["data"]["errorCode"], "USER_MEMORY_SETTINGS_READ_FAILED");
  // Compared by its start, which leaves the rest of the parser's wording free.
  EXPECT_TRUE(broken["error"]["message"].get<std::string>().starts_with("parse " + data + "/user-memory-settings.v1.json: invalid type"))
      << broken.dump();
}

TEST_F(MemoryRequests, NotesAreSavedListedReadAndDeleted) {
  // The content is trimmed from 9 bytes to 5 and the name is lowercased; the title is the name
  // without its extension.
  json saved = result("userMemory.note.save", {{"scope", "global"}, {"name", "Style.md"}, {"content", "  hello  "}});
  EXPECT_EQ(saved["note"]["bytes"], 5);
  EXPECT_EQ(saved["note"]["name"], "style.md");
  EXPECT_EQ(saved["note"]["title"], "style");
  EXPECT_EQ(saved["snapshot"]["global"]["fileCount"], 1);
  EXPECT_EQ(read_all(data + "/memory/style.md"), "hello");

  // A projectId has no use for the global scope, but it is still echoed in the answer.
  json listed = result("userMemory.notes.list", {{"scope", "global"}, {"projectId", "x"}});
  EXPECT_EQ(listed["projectId"], "x");
  EXPECT_EQ(listed["rootPath"], data + "/memory");
  ASSERT_EQ(listed["notes"].size(), 1u);
  EXPECT_EQ(result("userMemory.note.read", {{"scope", "global"}, {"name", " style.md "}})["content"], "hello");
  // The snapshot in the answer is taken after the delete, so the count is already 0.
  EXPECT_EQ(result("userMemory.note.delete", {{"scope", "global"}, {"name", "style.md"}})["snapshot"]["global"]["fileCount"], 0);

  struct Case {
    std::string method;
    json params;
    int code;
    std::string error_code, message;
  };
  const std::string missing = data + "/memory/style.md";
  // Code 1002 marks parameters refused by their form, 1000 an operation that failed, with an
  // errorCode that names the operation. Name is checked before content, and both before the scope:
  // a save with name "a", content 5 and no scope reports the content. Blank content is empty once
  // trimmed. The delete row relies on style.md having been removed above.
  for (const auto& c : std::vector<Case>{
           {"userMemory.nope", json::object(), 1002, "INVALID_PARAMS", "unsupported memory method"},
           {"userMemory.Read", json::object(), 1002, "INVALID_PARAMS", "unsupported memory method"},
           {"userMemory.note.read", json::array({1}), 1002, "INVALID_PARAMS", "name required"},
           {"userMemory.note.save", {{"content", 5}}, 1002, "INVALID_PARAMS", "name required"},
           {"userMemory.note.save", {{"name", "a"}, {"content", 5}}, 1002, "INVALID_PARAMS", "content required"},
           {"userMemory.note.save", {{"scope", "global"}, {"name", "a"}, {"content", "  "}}, 1000,
            "USER_MEMORY_WRITE_FAILED", "content is empty"},
           {"userMemory.note.save", {{"scope", "global"}, {"name", "a"}, {"content", std::string(40000, 'x')}}, 1000,
            "USER_MEMORY_WRITE_FAILED", "content exceeds 32768 bytes"},
           {"userMemory.note.delete", {{"scope", "global"}, {"name", "style.md"}}, 1000, "USER_MEMORY_WRITE_FAILED",
            "inspect " + missing + ": No such file or directory (os error 2)"},
           {"userMemory.open", json::object(), 1000, "USER_MEMORY_OPEN_FAILED", "invalid memory scope"},
           {"userMemory.notes.list", {{"scope", "project"}}, 1000, "USER_MEMORY_READ_FAILED", "projectId required"},
       })
    expect_error(call(c.method, c.params), c.code, c.error_code, c.message);
}

TEST_F(MemoryRequests, LinkedMemoryFolderTakesNoNote) {
  stdfs::create_directories(tmp_ / "elsewhere");
  // The link has to be in place before any note is saved, because it cannot be created over an
  // existing memory folder.
  stdfs::create_directory_symlink(tmp_ / "elsewhere", data + "/memory");
  expect_error(call("userMemory.note.save", {{"scope", "global"}, {"name", "Style.md"}, {"content", "hello"}}), 1000,
               "USER_MEMORY_WRITE_FAILED", "memory folder is a symbolic link");
  expect_error(call("userMemory.open", {{"scope", "global"}}), 1000, "USER_MEMORY_OPEN_FAILED",
               "memory folder is a symbolic link");
  // The error alone is not enough: this shows that nothing was written through the link before the
  // refusal.
  EXPECT_TRUE(stdfs::is_empty(tmp_ / "elsewhere"));
}

TEST_F(MemoryRequests, ContextUsesTheProjectKeyOfTheRealPath) {
  stdfs::create_directories(tmp_ / "real/app");
  // The requests name via/app, but the expected key comes from real/app, so a project reached by
  // two paths shares one memory folder.
  stdfs::create_directory_symlink(tmp_ / "real", tmp_ / "via");
  std::string key;
  // Any character other than a letter or digit becomes '-', so /t/real/app would give -t-real-app.
  // The cast is needed because isalnum is undefined for negative char values.
  for (char c : (tmp_ / "real/app")) key += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
  const std::string root = data + "/projects/" + key + "/memory";
  // The roots are reported even though the project's memory folder does not exist yet; text stays
  // null until there is a note.
  json empty = result("userMemory.context", {{"projectPath", tmp_ / "via/app"}});
  EXPECT_EQ(empty["projectRoot"], root);
  EXPECT_EQ(empty["globalRoot"], data + "/memory");
  EXPECT_TRUE(empty["text"].is_null());
  stdfs::create_directories(root);
  write_all(root + "/p.md", "project note");
  json ctx = result("userMemory.context", {{"projectPath", tmp_ / "via/app"}});
  EXPECT_NE(ctx["text"].get<std::string>().find("# Project memory"), std::string::npos);
  EXPECT_NE(ctx["text"].get<std::string>().find("project note"), std::string::npos);

  // With both scopes off, the blank projectPath is accepted and both roots are null.
  result("userMemory.settings.update", {{"globalEnabled", false}, {"projectEnabled", false}});
  json off = result("userMemory.context", {{"projectPath", "   "}});
  EXPECT_TRUE(off["text"].is_null() && off["globalRoot"].is_null() && off["projectRoot"].is_null()) << off.dump();
  EXPECT_EQ(off["globalEnabled"], false);
}

TEST_F(MemoryRequests, SuggestionsFromProposalToNote) {
  const json proposal = {{"sessionId", "s"}, {"scope", "global"}, {"name", "Tabs"}, {"content", "use tabs"},
                         {"sourceSignature", "sig"}};
  // Suggestions are off by default, so a valid proposal is dropped without an error and no file
  // appears.
  EXPECT_EQ(result("memorySuggestions.save", {{"suggestions", {proposal}}}), json::parse(R"({"saved":0,"suggestions":[]})"));
  EXPECT_FALSE(stdfs::exists(data + "/memory-suggestions.v1.json"));
  result("userMemory.settings.update", {{"suggestionsEnabled", true}});
  // Now enabled, but no suggestions are passed: zero saved, again without an error.
  EXPECT_EQ(result("memorySuggestions.save")["saved"], 0);
  json bad = call("memorySuggestions.save", {{"suggestions", {{{"scope", "global"}}}}});
  EXPECT_EQ(bad["error"]["code"], 1002);
  EXPECT_TRUE(bad["error"]["message"].get<std::string>().starts_with("missing field `sessionId`")) << bad.dump();

  // The same proposal twice in one request is stored once.
  json saved = result("memorySuggestions.save", {{"suggestions", {proposal, proposal}}});
  EXPECT_EQ(saved["saved"], 1);
  const std::string id = saved["suggestions"][0]["id"];
  EXPECT_EQ(saved["suggestions"][0]["name"], "tabs.md");
  // An optional field that was not given is left out, not stored as null.
  EXPECT_FALSE(saved["suggestions"][0].contains("turnId"));
  // A status that is not a string is ignored as a filter, whereas "dismissed" does filter and
  // finds nothing.
  EXPECT_EQ(result("memorySuggestions.list", {{"status", 5}})["suggestions"].size(), 1u);
  EXPECT_EQ(result("memorySuggestions.list", {{"status", "dismissed"}})["suggestions"].size(), 0u);

  expect_error(call("memorySuggestions.resolve", {{"status", "accepted"}}), 1002, "INVALID_PARAMS", "id required");
  // "pending" is a state but not a decision. The refusal must leave the suggestion open, since the
  // next step accepts it.
  expect_error(call("memorySuggestions.resolve", {{"id", id}, {"status", "pending"}}), 1000,
               "MEMORY_SUGGESTION_RESOLVE_FAILED", "invalid suggestion status");
  json accepted = result("memorySuggestions.resolve", {{"id", id}, {"status", "accepted"}});
  EXPECT_EQ(accepted["suggestion"]["status"], "accepted");
  EXPECT_EQ(accepted["snapshot"]["global"]["fileCount"], 1);
  EXPECT_EQ(read_all(data + "/memory/tabs.md"), "use tabs");
  // Resolving it again is answered without an error, but the null snapshot differs from the one
  // that came with the accepted note.
  EXPECT_TRUE(result("memorySuggestions.resolve", {{"id", id}, {"status", "dismissed"}})["snapshot"].is_null());
}

TEST_F(MemoryRequests, OverviewAndClear) {
  stdfs::create_directories(data + "/memory/sub");
  write_all(data + "/memory/a.md", "a");
  write_all(data + "/memory/sub/b.md", "b");
  json overview = result("userMemory.read");
  // The count goes into subfolders: a.md and sub/b.md make 2 files. The memory folder itself is
  // not among the directories.
  EXPECT_EQ(overview["global"]["fileCount"], 2);
  EXPECT_EQ(overview["global"]["directoryCount"], 1);
  EXPECT_EQ(overview["projects"], json::array());
  json cleared = result("userMemory.clear", {{"scope", "global"}});
  // Clearing counts top-level entries: a.md is the one file and sub the one directory, so b.md is
  // not counted apart although the overview had 2 files.
  EXPECT_EQ(cleared["removedFileCount"], 1);
  EXPECT_EQ(cleared["removedDirectoryCount"], 1);
  EXPECT_EQ(cleared["snapshot"]["global"]["fileCount"], 0);
  expect_error(call("userMemory.clear", {{"scope", "project"}, {"projectId", ".x"}}), 1000, "USER_MEMORY_CLEAR_FAILED",
               "invalid projectId");
  // The id is trimmed before it becomes part of the path.
  EXPECT_EQ(result("userMemory.open", {{"scope", "project"}, {"projectId", " k1 "}})["rootPath"],
            data + "/projects/k1/memory");
}

}  // namespace
}  // namespace host::test

/*
 * Drives the suggestion store through a real folder: proposals are saved, listed, and resolved
 * into notes under data/memory. The tests share one fixture, whose save() turns a refusal into an
 * empty optional, so a refused proposal and a stored one are told apart by a plain truth check.
 * Resolving needs the id that a save returned or a listing gave. Several tests write the store
 * file or a note by hand first, to reach states that saving alone would not produce.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/clock.hpp"
#include "support/temp_dir.hpp"
#include "domain/user_memory/scopes.hpp"
#include "domain/user_memory/suggestions/store.hpp"

namespace host::test {
namespace {

namespace um = user_memory;
namespace stdfs = std::filesystem;
using records::MemorySuggestionInput;

// Builds a proposal that is admitted as it stands, so a test changes just the part it is about.
MemorySuggestionInput proposal(std::string name, std::string content = "use tabs") {
  MemorySuggestionInput in;
  in.sessionId = "s1";
  in.scope = "global";
  in.name = std::move(name);
  in.content = std::move(content);
  in.sourceSignature = "sig";
  return in;
}

class Suggestions : public ::testing::Test {
 protected:
  // Must stay declared before data, whose initializer reads it.
  TempDir tmp;
  std::string data = tmp / "data";
  records::UserMemorySettings on{true, true, true};
  std::string file() { return data + "/" + std::string(um::kSuggestionFile); }

  // A refusal is a successful result with an empty list, so it gives nullopt without failing the
  // test. An error also gives nullopt, but is recorded as a failure with its chain first.
  std::optional<records::MemorySuggestion> save(const MemorySuggestionInput& in) {
    auto saved = um::save_memory_suggestions(data, on, in);
    EXPECT_TRUE(saved) << saved.error().chain();
    if (!saved || saved->empty()) return std::nullopt;
    return saved->front();
  }
};

TEST_F(Suggestions, AdmissionRules) {
  auto with = [](std::function<void(MemorySuggestionInput&)> change) {
    auto in = proposal("style");
    change(in);
    return in;
  };
  struct Case {
    const char* what;
    MemorySuggestionInput in;
  };
  // Scope is matched with its case, so "Global" is refused. The rows without a usable project path
  // show that a blank path counts as none.
  const std::vector<Case> refused = {
      {"other scope", with([](auto& in) { in.scope = "Global"; })},
      {"bad name", with([](auto& in) { in.name = "a/b"; })},
      {"blank content", with([](auto& in) { in.content = "  "; })},
      {"content too long", with([](auto& in) { in.content = std::string(4097, 'c'); })},
      {"project without path", with([](auto& in) { in.scope = "project"; })},
      {"project with blank path", with([](auto& in) { in.scope = "project", in.projectPath = " "; })},
      {"blank signature", with([](auto& in) { in.sourceSignature = " "; })},
      {"unknown mode", with([](auto& in) { in.mode = "merge"; })},
  };
  for (const auto& c : refused) EXPECT_FALSE(save(c.in)) << c.what;
  // The first switch governs global scope: with it off, an otherwise good proposal is turned away
  // without an error.
  auto global_off = um::save_memory_suggestions(data, {false, true, true}, proposal("style"));
  ASSERT_TRUE(global_off);
  EXPECT_TRUE(global_off->empty());
  // Refusals must not create the store file either.
  EXPECT_FALSE(stdfs::exists(file()));

  // Poor optional fields are dropped instead of sinking the proposal: the 513-character reuse, the
  // mode " replace " and the empty turnId all come back unset. The path is trimmed before its key
  // is made, hence the match with "/work/app".
  auto project = save(with([](auto& in) {
    in.scope = "project", in.projectPath = " /work/app ", in.reuse = std::string(513, 'r'), in.mode = " replace ";
    in.turnId = "", in.modelKey = "m";
  }));
  ASSERT_TRUE(project);
  EXPECT_EQ(project->projectId, um::project_key_for_path("/work/app"));
  EXPECT_EQ(project->name, "style.md");
  EXPECT_FALSE(project->reuse);
  EXPECT_FALSE(project->mode);
  EXPECT_FALSE(project->turnId);
  EXPECT_EQ(project->modelKey, "m");
  EXPECT_EQ(project->status, "pending");
  // FileOrderPruningAndListing relies on this length to tell a generated id from its short
  // handwritten ones.
  EXPECT_EQ(project->id.size(), 36u);
}

TEST_F(Suggestions, ExistingNoteTakesOnlyAnAppend) {
  stdfs::create_directories(data + "/memory");
  write_all(data + "/memory/style.md", "old");
  // "Style" becomes style.md, which already exists, so a proposal without a mode is refused; the
  // same one with "append" goes through.
  EXPECT_FALSE(save(proposal("Style")));
  auto in = proposal("Style");
  in.mode = "append";
  auto appended = save(in);
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->mode, "append");

  auto accepted = um::resolve_memory_suggestion(data, appended->id, "accepted", {});
  ASSERT_TRUE(accepted) << accepted.error().chain();
  // The appended text is set off from the old note by one blank line.
  EXPECT_EQ(read_all(data + "/memory/style.md"), "old\n\nuse tabs");
  ASSERT_TRUE(accepted->snapshot);
  EXPECT_EQ(accepted->snapshot->global.fileCount, 1u);
  EXPECT_EQ(accepted->suggestion.status, "accepted");
  EXPECT_TRUE(accepted->suggestion.resolvedAt);

  // Resolving again is harmless and writes nothing.
  write_all(data + "/memory/style.md", "edited");
  // The second call asks for a different outcome, yet the first one stands. The absent snapshot
  // and the hand-edited note show that nothing was appended again.
  auto again = um::resolve_memory_suggestion(data, appended->id, "dismissed", {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->suggestion.status, "accepted");
  EXPECT_FALSE(again->snapshot);
  EXPECT_EQ(read_all(data + "/memory/style.md"), "edited");
}

TEST_F(Suggestions, DuplicatesAndThePendingLimit) {
  auto first = save(proposal("a"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(um::resolve_memory_suggestion(data, first->id, "dismissed", {}));
  // A dismissed proposal still blocks an identical one; changed content under the same name is
  // new.
  EXPECT_FALSE(save(proposal("a")));
  EXPECT_TRUE(save(proposal("a", "other content")));
  // "a" with other content is the first pending row and n1 to n29 add 29, which makes 30. The
  // dismissed row does not count towards the limit.
  for (int i = 1; i < 30; ++i) ASSERT_TRUE(save(proposal("n" + std::to_string(i)))) << i;
  EXPECT_FALSE(save(proposal("one-too-many")));
  auto pending = um::list_memory_suggestions(data, std::string("pending"));
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 30u);
  // Dismissing one pending row frees a place, so the name refused above is now admitted.
  ASSERT_TRUE(um::resolve_memory_suggestion(data, pending->back().id, "dismissed", {}));
  EXPECT_TRUE(save(proposal("one-too-many")));
}

TEST_F(Suggestions, ResolveRefusals) {
  auto s = save(proposal("a"));
  ASSERT_TRUE(s);
  // The id is spelled std::string("nope") because both tuples must have the same type for the
  // braced list to deduce.
  for (auto [id, status, message] : {std::tuple{s->id, "pending", "invalid suggestion status"},
                                     std::tuple{std::string("nope"), "accepted", "memory suggestion not found"}}) {
    auto got = um::resolve_memory_suggestion(data, id, status, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, message);
  }
  // The note cannot be written: the suggestion stays pending.
  stdfs::create_directories(tmp / "outside");
  stdfs::create_directory_symlink(tmp / "outside", data + "/memory");
  auto blocked = um::resolve_memory_suggestion(data, s->id, "accepted", {});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().chain(), "write accepted memory suggestion: memory folder is a symbolic link");
  // A row marked accepted without its note would lose the proposal, so a failed write must leave
  // the status untouched.
  EXPECT_EQ(um::list_memory_suggestions(data, std::nullopt)->front().status, "pending");
}

TEST_F(Suggestions, FileOrderPruningAndListing) {
  // One second past the retention period, so this row is due for removal; recent is well inside
  // it.
  const auto old = base::format_rfc3339_ms(base::now_ms() - um::kResolvedRetentionMs - 1000);
  const auto recent = base::format_rfc3339_ms(base::now_ms() - 1000);
  // The id also serves as the note name. An empty resolved leaves the key out, as for a pending
  // row.
  auto row = [](std::string id, std::string status, std::string created, std::string resolved) {
    std::string r = R"({"id":")" + id + R"(","sessionId":"s","scope":"global","name":")" + id +
                    R"(.md","content":"c","status":")" + status + R"(","sourceSignature":"g","createdAt":")" + created +
                    "\"";
    if (!resolved.empty()) r += R"(,"resolvedAt":")" + resolved + "\"";
    return r + "}";
  };
  stdfs::create_directories(data);
  write_all(file(), R"({"suggestions":[)" + row("old", "dismissed", "2020-01-01T00:00:00.000Z", old) + "," +
                        row("kept", "accepted", "2024-01-03T00:00:00.000Z", recent) + "," +
                        row("bad", "dismissed", "2024-01-01T00:00:00.000Z", "yesterday") + "," +
                        row("p1", "pending", "2024-01-01T00:00:00.000Z", "") + "," +
                        row("p2", "pending", "2024-01-02T00:00:00.000Z", "") + "]}");
  auto listed = um::list_memory_suggestions(data, std::nullopt);
  ASSERT_TRUE(listed);
  std::vector<std::string> ids;
  for (const auto& s : *listed) ids.push_back(s.id);
  // Pending rows come first, then resolved ones, each group newest first by createdAt. Listing
  // drops nothing, so the expired row still shows.
  EXPECT_EQ(ids, (std::vector<std::string>{"p2", "p1", "kept", "bad", "old"}));

  ASSERT_TRUE(save(proposal("fresh")));
  auto store = um::load_suggestion_store(data);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->version, 0u);
  ids.clear();
  for (const auto& s : store->suggestions) ids.push_back(s.id.size() == 36 ? "new" : s.id);
  // Saving prunes: "old" has expired, and "bad" goes too because "yesterday" is no readable time.
  // The new row is put in front and the rest keep their file order, so p1 stays ahead of p2 here
  // although the listing reverses them.
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "kept", "p1", "p2"}));
  const std::string text = read_all(file());
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 0,\n  \"suggestions\": [\n    {\n      \"id\": ")) << text;
  // Unset optional fields are left out, not written as null.
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST_F(Suggestions, MissingFileStartsAtVersionOne) {
  auto store = um::load_suggestion_store(data);
  ASSERT_TRUE(store);
  // No file means version 1, while a file lacking the key reads as 0, as in the test above; a save
  // keeps whichever was loaded.
  EXPECT_EQ(store->version, 1u);
  ASSERT_TRUE(save(proposal("a")));
  EXPECT_EQ(um::load_suggestion_store(data)->version, 1u);
  write_all(file(), "{} x");
  auto broken = um::list_memory_suggestions(data, std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "parse " + file());
}

}  // namespace
}  // namespace host::test

/*
 * Checks how a scope and project id become a folder, how a project path becomes a key, and how a
 * path is assigned to a scope. The first test only compares path texts, while most of the others
 * build real folders and links, because keys and classification depend on the resolved path. The
 * last test opens scope folders, which creates a missing one but refuses any that is reached
 * through a link.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "domain/user_memory/scopes.hpp"

namespace host::test {
namespace {

namespace um = user_memory;
namespace stdfs = std::filesystem;

// The scope must match exactly, without trimming or case folding, and global ignores the id. A
// project id is trimmed at its ends, and inner spaces are kept. An absent or blank id and a
// malformed one give different messages.
TEST(MemoryScope, FolderOfEachScopeOrItsRefusal) {
  struct Case {
    std::string scope;
    std::optional<std::string> id;
    std::string expected;  // the folder below /d, or the failure text
  };
  const std::vector<Case> cases = {
      {"global", std::nullopt, "/d/memory"},
      {"global", "x", "/d/memory"},
      {"project", "  abc  ", "/d/projects/abc/memory"},
      {"project", "a b", "/d/projects/a b/memory"},
      {"Global", std::nullopt, "invalid memory scope"},
      {" global", std::nullopt, "invalid memory scope"},
      {"project", std::nullopt, "projectId required"},
      {"project", "", "projectId required"},
      {"project", "   ", "projectId required"},
      {"project", ".abc", "invalid projectId"},
      {"project", "..", "invalid projectId"},
      {"project", "a/b", "invalid projectId"},
      {"project", "a\\b", "invalid projectId"},
      {"project", "c:x", "invalid projectId"},
      {"project", std::string("a\0b", 3), "invalid projectId"},
      {"project", "a\x1b", "invalid projectId"},
  };
  for (const auto& c : cases) {
    auto dir = um::resolve_scope_dir("/d", c.scope, c.id);
    // Folds both outcomes into one text, so a single table covers folders and refusals.
    EXPECT_EQ(dir ? *dir : dir.error().message, c.expected) << c.scope << " " << c.id.value_or("(none)");
  }
}

TEST(MemoryScope, ProjectKeyFromTheRealPath) {
  // The path doesn't exist, so its text is used as given. Slashes, the space and ü each become one
  // '-', although ü takes two bytes in UTF-8.
  EXPECT_EQ(um::project_key_for_path("/nowhere/my app/Müll"), "-nowhere-my-app-M-ll");
  // Exactly 200 bytes is still short enough to need no cut and no hash.
  const std::string exact(200, 'a');
  EXPECT_EQ(um::project_key_for_path(exact), exact);
  // The hash runs over all 201 bytes; the cut keeps 200 and a '-' before the digits.
  EXPECT_EQ(um::project_key_for_path(std::string(201, 'a')), std::string(200, 'a') + "-1hx1aa6");

  TempDir tmp;
  stdfs::create_directories(tmp / "real/app");
  // Both spellings must give one key, or a project would get separate memory depending on how it
  // was opened.
  stdfs::create_directory_symlink(tmp / "real", tmp / "link");
  const std::string via_link = um::project_key_for_path(tmp / "link/app");
  EXPECT_EQ(via_link, um::project_key_for_path(tmp / "real/app"));
  EXPECT_TRUE(via_link.ends_with("-real-app")) << via_link;
}

TEST(MemoryScope, LongRealPathKeepsItsHashedKey) {
  TempDir tmp;
  // The two names and their slash alone take 241 bytes, which is over the limit before the
  // temporary folder is added.
  const std::string deep = tmp / (std::string(120, 'x') + "/" + std::string(120, 'y'));
  stdfs::create_directories(deep);
  const std::string key = um::project_key_for_path(deep);
  ASSERT_GT(key.size(), um::kMaxKeyBytes);
  EXPECT_EQ(key[um::kMaxKeyBytes], '-');
  // The added "/." changes the text but not the real path. Hashing the text as given would produce
  // another key.
  EXPECT_EQ(key, um::project_key_for_path(deep + "/."));
}

TEST(MemoryScope, ClassifiesPathsByContainment) {
  TempDir tmp;
  const std::string data = tmp / "data";
  stdfs::create_directories(data + "/memory");
  stdfs::create_directories(data + "/projects/k1/memory");
  stdfs::create_directory_symlink(data, tmp / "alias");
  using K = um::MemoryPathClass::Kind;
  struct Case {
    std::string path;
    K kind;
    std::string key;
  };
  // Whole path components are compared, with case: memoryx and Memory are not memory. A project
  // path counts only from its memory folder down. The files themselves don't exist, so
  // alias/memory/new.md must be resolved through its existing parents.
  const std::vector<Case> cases = {
      {data + "/memory/notes.md", K::global, ""},
      {data + "/memory", K::global, ""},
      {data + "/projects/k1/memory/a.md", K::project, "k1"},
      {data + "/projects/k1/memory", K::project, "k1"},
      {data + "/projects/k1/other.md", K::none, ""},
      {data + "/projects/k1", K::none, ""},
      {data + "/Memory/notes.md", K::none, ""},
      {data + "/memoryx/a.md", K::none, ""},
      {tmp / "alias/memory/new.md", K::global, ""},
      {tmp / "elsewhere.md", K::none, ""},
  };
  for (const auto& c : cases) {
    auto got = um::classify_memory_path(data, c.path);
    EXPECT_EQ(got.kind, c.kind) << c.path;
    EXPECT_EQ(got.key, c.key) << c.path;
  }
}

TEST(MemoryScope, LinkedScopeFolderIsRefusedAndNothingLandsThere) {
  TempDir tmp;
  const std::string data = tmp / "data";
  stdfs::create_directories(data + "/projects/k2");
  stdfs::create_directories(tmp / "outside/memory");
  // The link sits at a different level each time: k1 is itself a link, k2 is a real folder with a
  // linked memory, and the global folder links straight to outside.
  stdfs::create_directory_symlink(tmp / "outside", data + "/projects/k1");
  stdfs::create_directory_symlink(tmp / "outside/memory", data + "/projects/k2/memory");
  stdfs::create_directory_symlink(tmp / "outside", data + "/memory");
  for (auto [scope, id] : {std::pair<std::string, std::string>{"global", ""}, {"project", "k1"}, {"project", "k2"}}) {
    auto opened = um::open_scope_dir(data, scope, id);
    ASSERT_FALSE(opened) << scope << id;
    EXPECT_EQ(opened.error().message, "memory folder is a symbolic link");
  }
  // Shows that the refusals come from the links, since an absent project folder is simply created.
  auto fresh = um::open_scope_dir(data, "project", std::optional<std::string>("k3"));
  ASSERT_TRUE(fresh) << fresh.error().chain();
  EXPECT_TRUE(stdfs::is_directory(*fresh));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(tmp / "outside/memory"), stdfs::directory_iterator{}), 0);
}

}  // namespace
}  // namespace host::test

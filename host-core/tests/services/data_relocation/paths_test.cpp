#include <gtest/gtest.h>

#include "services/data_relocation/data_relocation.hpp"

namespace host::data_relocation {
namespace {

const RelocationRoots kRoots{"/data/old", "/real/old", "/data/new"};

TEST(RewritePath, OnlyAbsolutePathsBelowAnOldRootMove) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/data/old/sessions/a.jsonl", "/data/new/sessions/a.jsonl"},
      {"/data/old//scratch/./x", "/data/new/scratch/x"},
      {"/real/old/projects/p", "/data/new/projects/p"},  // spelled through the canonical root
      {"/data/old", "/data/new/"},
      {"/data/old/", "/data/new/"},
      {"/data/old/../etc/passwd", std::nullopt},
      {"/data/old/a/../b", std::nullopt},
      {"data/old/a", std::nullopt},
      {"/data/older/a", std::nullopt},  // a sibling whose name only begins like the root's
      {"/elsewhere/a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(rewrite_path(kRoots, path), want) << path;
}

TEST(RewriteJsonPaths, WalksEverythingButFreeText) {
  nlohmann::json doc = R"({
    "ref": "/data/old/a", "cwd": 7, "paths": ["/data/old/b", 3, "/x"],
    "nested": [{"deep": {"attachmentsDir": "/data/old/att"}}],
    "inlinePath": "/data/old/keep", "command": "cat /data/old/keep",
    "content": {"path": "/data/old/keep"}, "Path": "/data/old/keep",
    "other": "/data/old/keep"
  })"_json;
  ASSERT_TRUE(rewrite_json_paths(kRoots, doc));
  EXPECT_EQ(doc, R"({
    "ref": "/data/new/a", "cwd": 7, "paths": ["/data/new/b", 3, "/x"],
    "nested": [{"deep": {"attachmentsDir": "/data/new/att"}}],
    "inlinePath": "/data/old/keep", "command": "cat /data/old/keep",
    "content": {"path": "/data/old/keep"}, "Path": "/data/old/keep",
    "other": "/data/old/keep"
  })"_json);
  EXPECT_FALSE(rewrite_json_paths(kRoots, doc));
}

}  // namespace
}  // namespace host::data_relocation

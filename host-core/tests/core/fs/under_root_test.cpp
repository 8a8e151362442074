#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "core/fs/under_root.hpp"

namespace host::fs {
namespace {

struct Case {
  std::string_view path;
  std::string_view root;
  std::optional<std::string_view> below;
};

// The edges every caller leans on: the root itself, "/" holding every absolute path, a name that
// only starts like the root, and a root's trailing slash taken as written.
TEST(UnderRoot, HoldsTheRootItselfAndWhatLiesBelowItByWholeComponents) {
  const Case cases[] = {
      {"/w", "/w", ""},
      {"/w/a/b", "/w", "a/b"},
      {"/w/", "/w", ""},
      {"/w2", "/w", std::nullopt},
      {"/w2/a", "/w", std::nullopt},
      {"/", "/w", std::nullopt},
      {"w/a", "/w", std::nullopt},
      {"/", "/", ""},
      {"/etc/x", "/", "etc/x"},
      {"etc", "/", std::nullopt},
      {"/w/a", "/w/", std::nullopt},
      {"/w//a", "/w/", "a"},
      {"a/b", "a", "b"},
      {"ab", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(below_root(c.path, c.root), c.below) << c.path << " under " << c.root;
    EXPECT_EQ(is_under_root(c.path, c.root), c.below.has_value()) << c.path << " under " << c.root;
  }
}

}  // namespace
}  // namespace host::fs

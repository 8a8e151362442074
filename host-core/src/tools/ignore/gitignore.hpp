#pragma once
// One gitignore-style file: its rules, matched against paths relative to the folder the
// rules belong to. The last rule that matches decides.
// A parsed file is immutable; reading one never writes anything.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/fs.hpp"
#include "tools/glob/glob.hpp"

namespace host::tools {

enum class IgnoreMatch { none, ignore, whitelist };

class IgnoreRules {
 public:
  // Rules from the text of an ignore file; lines that do not parse are left out.
  static IgnoreRules parse(std::string_view text, std::string base_dir);
  // The file's rules with its own folder as base; nothing when it cannot be read.
  static std::optional<IgnoreRules> load(fs::Filesystem& fs, const std::string& file, std::string base_dir);

  const std::string& base_dir() const { return base_dir_; }
  bool empty() const { return rules_.empty(); }

  // `path` is absolute; a path outside the base folder is matched by its whole text.
  IgnoreMatch matched(std::string_view path, bool is_dir) const;
  // `rel` is already relative to the folder the rules apply to.
  IgnoreMatch matched_relative(std::string_view rel, bool is_dir) const;

 private:
  struct Rule {
    GlobMatcher glob;
    bool negated = false;
    bool dir_only = false;
  };
  std::string base_dir_;
  std::vector<Rule> rules_;
};

// The path below `base` ("a/b"), or without its leading "/" when it is not below it.
std::string_view relative_to(std::string_view path, std::string_view base);

}  // namespace host::tools

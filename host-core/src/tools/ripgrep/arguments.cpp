#include "core/base/utf8.hpp"
#include "tools/ripgrep/ripgrep.hpp"
#include "tools/walk/ignore_rules.hpp"

namespace host::tools {

std::vector<std::string> ripgrep_arguments(fs::Filesystem& fs, const GrepSearchParams& params) {
  std::vector<std::string> args = {"--json", "--no-config", "--hidden"};
  // One match more per file than the result can hold tells a cut-off file from a full one.
  if (params.mode == GrepMode::content) {
    args.insert(args.end(), {"--max-count", std::to_string(params.head_limit + 1)});
  } else if (params.mode == GrepMode::files_with_matches) {
    args.insert(args.end(), {"--max-count", "1"});
  }
  if (params.case_insensitive) args.emplace_back("-i");
  if (params.include_ignored) args.emplace_back("--no-ignore-parent");
  for (auto& rule : build_ignore_rules(fs, params.ignore_root, params.include_ignored, params.data_dir)) {
    args.push_back(std::move(rule));
  }
  if (params.include) args.insert(args.end(), {"--glob", *params.include});
  args.insert(args.end(), {"-e", params.pattern, "--", base::path_text(params.root)});
  return args;
}

}  // namespace host::tools

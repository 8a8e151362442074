#include "tools/grep_tool/grep_tool.hpp"

#include "core/base/utf8.hpp"
#include "core/logging/stage_times.hpp"
#include "tools/glob_tool/glob_tool.hpp"
#include "tools/hashline/result_tags.hpp"
#include "tools/ripgrep/ripgrep.hpp"
#include "tools/search/args.hpp"
#include "tools/search/in_process.hpp"

namespace host::tools {
namespace {

// The folders a symbolic link may lead into for the searcher to follow it.
std::vector<std::string> reachable_roots(const FileToolContext& ctx, const std::string& workspace_root,
                                         const SearchRoot& root) {
  std::vector<std::string> roots;
  auto add = [&](const std::string& path) {
    if (auto canonical = canonicalize_path(*ctx.fs, path)) roots.push_back(*canonical);
  };
  add(workspace_root);
  if (ctx.scratch_dir) add(*ctx.scratch_dir);
  if (root.location == PathLocation::outside) add(root.path);
  return roots;
}

}  // namespace

ToolResult<nlohmann::json> run_grep_tool(const FileToolContext& ctx, const nlohmann::json& args) {
  auto workspace = workspace_required_error(ctx.workspace_root);
  if (!workspace) return std::unexpected(workspace.error());
  auto pattern = text_argument(args, "pattern");
  if (!pattern) return std::unexpected(make_tool_error("INVALID_ARGUMENT", "pattern required"));
  auto flag = args.find("caseInsensitive");
  const bool caseless = flag != args.end() && flag->is_boolean() && flag->get<bool>();
  // Compiled before a back end is chosen: a pattern refused here never reaches rg.
  auto compiled = GrepPattern::compile(*pattern, caseless);
  if (!compiled) return std::unexpected(make_tool_error("INVALID_ARGUMENT", compiled.error()));
  auto root = check_search_path(ctx, *workspace, args, true);
  if (!root) return std::unexpected(root.error());
  std::optional<std::string> include;
  std::optional<GlobMatcher> include_filter;
  if (auto text = text_argument(args, "include"); text && !base::trim(*text).empty()) {
    include = std::string(base::trim(*text));
    auto compiled = compile_glob_filter(*include);
    if (!compiled) return std::unexpected(compiled.error());
    include_filter = std::move(*compiled);
  }
  auto mode = parse_output_mode(args);
  if (!mode) return std::unexpected(mode.error());

  GrepSearchParams params;
  params.include = include;
  params.pattern = *pattern;
  params.root = root->path;
  params.ignore_root = ignore_root_of(*root, *workspace);
  params.mode = *mode;
  params.head_limit = read_limit(args, "headLimit", kGrepDefaultHeadLimit, kGrepMaxHeadLimit);
  params.include_ignored = root->explicit_path;
  params.case_insensitive = caseless;
  params.data_dir = ctx.data_dir;
  params.reachable_roots = reachable_roots(ctx, *workspace, *root);
  params.anchor = root->anchor;
  params.display_path = [&ctx, location = root->location, ws = *workspace](const std::string& path) {
    return display_tool_path(*ctx.fs, location, ws, path);
  };

  logging::stage_times::mark("tool_arguments");
  auto result = find_ripgrep(*ctx.fs, params, ctx.stop);
  if (ctx.stop.stop_requested()) return std::unexpected(make_tool_error("TOOL_ABORTED", "tool aborted"));
  if (!result) {
    result = search_in_process(*ctx.fs, params, include_filter ? &*include_filter : nullptr, *compiled,
                               InProcessRun{ctx.stop});
    if (ctx.stop.stop_requested()) return std::unexpected(make_tool_error("TOOL_ABORTED", "tool aborted"));
  }
  collect_grep_results(ctx, *workspace, *mode, *result);
  logging::stage_times::mark("tags");
  return std::move(*result);
}

void collect_grep_results(const FileToolContext& ctx, const std::string& workspace_root, GrepMode mode,
                          nlohmann::json& result) {
  std::map<std::string, std::vector<std::uint32_t>> files;
  auto add_path = [&](const nlohmann::json& path) -> std::vector<std::uint32_t>* {
    if (!path.is_string()) return nullptr;
    return &files[path.get<std::string>()];
  };
  if (mode == GrepMode::count) {
    for (const auto& c : result.value("counts", nlohmann::json::array())) add_path(c.value("path", nlohmann::json()));
  } else if (mode == GrepMode::files_with_matches) {
    for (const auto& f : result.value("files", nlohmann::json::array())) add_path(f);
  } else {
    for (const auto& m : result.value("matches", nlohmann::json::array())) {
      auto* lines = add_path(m.value("path", nlohmann::json()));
      auto line = m.value("line", nlohmann::json());
      if (lines && line.is_number_unsigned()) lines->push_back(static_cast<std::uint32_t>(line.get<std::uint64_t>()));
    }
  }
  std::map<std::string, std::string> tags;
  for (const auto& [shown, lines] : files) {
    auto resolved = resolve_tool_path(*ctx.fs, workspace_root, ctx.scratch_dir, shown, ctx.allow_outside);
    if (!resolved) continue;
    // Opened beneath its root: a file swapped for a link since the search is passed over.
    if (auto tag = hashline::tag_result_at(*ctx.fs, resolved->beneath(), resolved->path, shown, ctx.view, lines))
      tags.emplace(*tag);
  }
  hashline::insert_tags_field(result, tags);
}

}  // namespace host::tools

#include "tools/grep_tool/grep_tool.hpp"

#include <algorithm>
#include <functional>

#include "core/base/fork_join.hpp"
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

constexpr unsigned kTagThreads = 8;
constexpr std::size_t kFilesPerTagThread = 4;

// Where a file of the answer is read for its tag, as the guard would resolve its display
// path. Below the search root that is the root's canonical form joined with the rest, beneath
// the root the search root was approved in, so no path is resolved again; a file reached
// through a link, or one whose name its display path cannot carry, is resolved from its
// display path.
class TagPlaces {
 public:
  TagPlaces(const FileToolContext& ctx, const std::string& workspace_root, const SearchRoot& root)
      : ctx_(ctx), workspace_root_(workspace_root), root_(root) {
    auto canonical = canonicalize_path(*ctx.fs, root.path);
    std::optional<std::string> approved;
    if (root.location == PathLocation::outside) approved = "/";
    else if (root.location == PathLocation::workspace) approved = canonical_or_none(workspace_root);
    else if (ctx.scratch_dir) approved = canonical_or_none(*ctx.scratch_dir);
    if (canonical && approved) {
      canonical_root_ = std::move(*canonical);
      approved_root_ = std::move(*approved);
    }
  }

  std::optional<ResolvedPath> of(const AnsweredFile& file, const std::string& shown) const {
    if (approved_root_ && !file.via_link && base::is_valid_utf8(file.path)) {
      if (auto rest = strip_path_prefix(root_.path, file.path)) {
        ResolvedPath place{join_path(*canonical_root_, *rest), root_.location, *approved_root_};
        if (fs::beneath(place.root, place.path)) return place;
      }
    }
    auto resolved = resolve_tool_path(*ctx_.fs, workspace_root_, ctx_.scratch_dir, shown, ctx_.allow_outside);
    if (!resolved) return std::nullopt;
    return std::move(*resolved);
  }

 private:
  std::optional<std::string> canonical_or_none(const std::string& path) const {
    auto canonical = canonicalize_path(*ctx_.fs, path);
    return canonical ? std::optional<std::string>(std::move(*canonical)) : std::nullopt;
  }

  const FileToolContext& ctx_;
  const std::string& workspace_root_;
  const SearchRoot& root_;
  std::optional<std::string> canonical_root_;
  std::optional<std::string> approved_root_;  // set with canonical_root_
};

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
  std::optional<std::string> canonical_workspace;
  if (root->location == PathLocation::workspace) {
    if (auto canonical = canonicalize_path(*ctx.fs, *workspace)) canonical_workspace = std::move(*canonical);
  }
  params.display_path = [location = root->location, ws = *workspace, canonical_workspace](const std::string& path) {
    return display_tool_path(location, ws, canonical_workspace, path);
  };

  logging::stage_times::mark("tool_arguments");
  auto result = find_ripgrep(*ctx.fs, params, ctx.stop);
  if (ctx.stop.stop_requested()) return std::unexpected(make_tool_error("TOOL_ABORTED", "tool aborted"));
  if (!result) {
    result = search_in_process(*ctx.fs, params, include_filter ? &*include_filter : nullptr, *compiled,
                               InProcessRun{ctx.stop});
    if (ctx.stop.stop_requested()) return std::unexpected(make_tool_error("TOOL_ABORTED", "tool aborted"));
  }
  collect_grep_results(ctx, *workspace, *root, *result);
  logging::stage_times::mark("tags");
  return std::move(result->result);
}

void collect_grep_results(const FileToolContext& ctx, const std::string& workspace_root, const SearchRoot& root,
                          GrepAnswer& answer) {
  // By display path, as the answer shows them; two files of one display path share it.
  std::map<std::string, std::pair<const AnsweredFile*, std::vector<std::uint32_t>>> files;
  for (const AnsweredFile& file : answer.files) {
    auto& [first, lines] = files[file.shown];
    if (!first) first = &file;
    lines.insert(lines.end(), file.lines.begin(), file.lines.end());
  }
  const TagPlaces places(ctx, workspace_root, root);
  struct Tagged {
    const std::string* shown;
    const std::vector<std::uint32_t>* lines;
    std::optional<ResolvedPath> place;
    std::optional<hashline::ResultScan> scan;
  };
  std::vector<Tagged> tagged;
  tagged.reserve(files.size());
  for (const auto& [shown, entry] : files) {
    tagged.push_back({&shown, &entry.second, places.of(*entry.first, shown), {}});
  }
  // Every file is read whole for its digest: a few at once, the largest first, so that a big
  // file taken last does not keep the others waiting.
  std::vector<std::pair<std::uint64_t, std::size_t>> largest_first;
  largest_first.reserve(tagged.size());
  for (std::size_t i = 0; i < tagged.size(); ++i) {
    if (tagged[i].place) largest_first.emplace_back(ctx.fs->stat(tagged[i].place->path, false).size, i);
  }
  std::sort(largest_first.begin(), largest_first.end(), std::greater<>());
  const unsigned threads = base::threads_for(largest_first.size(), kFilesPerTagThread, kTagThreads);
  base::run_items(largest_first.size(), threads, [&](std::size_t k) {
    // Opened beneath its root: a file swapped for a link since the search is passed over.
    Tagged& t = tagged[largest_first[k].second];
    t.scan = hashline::scan_result_file(fs::open_read_at(*ctx.fs, t.place->beneath()));
  });
  logging::stage_times::mark("tag_reads");
  std::map<std::string, std::string> tags;
  for (Tagged& t : tagged) {
    if (!t.scan) continue;
    hashline::record_result_view(ctx.view, t.place->path, *t.scan, *t.lines);
    tags.emplace(*t.shown, std::move(t.scan->tag));
  }
  hashline::insert_tags_field(answer.result, tags);
}

}  // namespace host::tools

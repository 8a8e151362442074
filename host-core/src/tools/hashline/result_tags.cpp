/*
 * Tags the files of a result and notes which of their lines were shown. Both tag_result functions
 * open the file in their own way and share tag_opened, which scans it, records the view and pairs
 * the display path with the tag. A file that cannot be opened or scanned gives nothing and leaves
 * no record, so one bad file does not fail the whole result.
 */
#include "tools/hashline/result_tags.hpp"

#include "tools/hashline/tag.hpp"
#include "tools/hashline/text_scan.hpp"

namespace host::tools::hashline {
namespace {

std::optional<std::pair<std::string, std::string>> tag_opened(Result<std::unique_ptr<fs::ReadableFile>> file,
                                                              const std::string& file_path,
                                                              const std::string& display_path,
                                                              const std::optional<ViewContext>& ctx,
                                                              const std::vector<std::uint32_t>& matched_lines) {
  auto scan = scan_result_file(std::move(file));
  if (!scan) return std::nullopt;
  // Must come before the return, which moves the tag out of the scan that is recorded here.
  record_result_view(ctx, file_path, *scan, matched_lines);
  return std::make_pair(display_path, std::move(scan->tag));
}

}  // namespace

// The tag is a digest of the whole text, so the whole file is read, but once through a
// small buffer: binary content is told from its first bytes, and only a text the view
// state keeps is held.
std::optional<ResultScan> scan_result_file(Result<std::unique_ptr<fs::ReadableFile>> file) {
  if (!file) return std::nullopt;
  // A FIFO or device might never end; a file with other names may be a denied one.
  auto info = (*file)->info();
  if (!info || !info->is_file || info->links > 1) return std::nullopt;
  ScanOptions options;
  options.keep_text = kMaxRetainedTextBytes;
  options.size_hint = info->size;
  options.refuse_binary = true;
  auto scanned = scan_text(**file, options);
  // Two levels to unwrap: the scan itself can fail, or it can succeed and yield no result.
  if (!scanned || !*scanned) return std::nullopt;
  return ResultScan{std::move((*scanned)->tag), std::move((*scanned)->text)};
}

// Without a context or a view state this does nothing, and tag_opened still returns the tag.
void record_result_view(const std::optional<ViewContext>& ctx, const std::string& file_path, const ResultScan& scan,
                        const std::vector<std::uint32_t>& matched_lines) {
  if (!ctx || !ctx->state) return;
  LineSet lines;
  // matched_lines may be unsorted or hold duplicates, as LineSet merges them. An empty list still
  // records the view, with no lines seen.
  for (std::uint32_t line : matched_lines) lines.insert(line);
  record_view(*ctx->state, ctx->session_id, to_forward_slash_path(file_path), scan.text.value_or(""), scan.tag,
              std::move(lines));
}

std::optional<std::pair<std::string, std::string>> tag_result_file(fs::Filesystem& fs, const std::string& file_path,
                                                                   const std::string& display_path,
                                                                   const std::optional<ViewContext>& ctx,
                                                                   const std::vector<std::uint32_t>& matched_lines) {
  return tag_opened(fs.open_read(file_path), file_path, display_path, ctx, matched_lines);
}

// The file is opened through `at`; file_path only names it in the view state, and display_path
// only goes into the returned pair.
std::optional<std::pair<std::string, std::string>> tag_result_at(fs::Filesystem& fs, const fs::Beneath& at,
                                                                 const std::string& file_path,
                                                                 const std::string& display_path,
                                                                 const std::optional<ViewContext>& ctx,
                                                                 const std::vector<std::uint32_t>& matched_lines) {
  return tag_opened(fs::open_read_at(fs, at), file_path, display_path, ctx, matched_lines);
}

// With no tags the result is left without the member, not given an empty one. Otherwise an
// existing "tags" value is replaced. `result` must be an object or null, since nlohmann::json
// throws on a string key for other types.
void insert_tags_field(nlohmann::json& result, const std::map<std::string, std::string>& tags) {
  if (tags.empty()) return;
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [path, tag] : tags) obj[path] = tag;
  result["tags"] = std::move(obj);
}

}  // namespace host::tools::hashline

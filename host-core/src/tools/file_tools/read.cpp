/*
 * Returns a window of a text file as numbered lines under a tagged header, or an image as base64.
 * After the path, type and link checks on a single open handle, the extension chooses between the
 * image branch, a refusal and the text scan. The scan's callback collects the requested rows and
 * notes which lines were given whole, while the scan itself yields the tag and line total. Those
 * feed the session's view and the notices that tell the caller where to continue.
 */
#include <array>
#include <cstdint>
#include <cstdio>

#include "core/base/base64.hpp"
#include "tools/denylist/denylist.hpp"
#include "tools/file_tools/file_tools.hpp"
#include "tools/hashline/text_scan.hpp"
#include "tools/hashline/tag.hpp"
#include "tools/hashline/view.hpp"

namespace host::tools {
namespace {

using Json = nlohmann::json;

constexpr std::uint64_t kImageLimit = 10000000;

// run_read_tool asks image_mime_type first, so an extension it recognises is handled as an image
// even when it is listed here. Entries must be lower case, since they are compared with a
// lower-cased extension.
constexpr std::array<std::string_view, 33> kBinaryExtensions = {
    "7z",  "a",   "bin",  "class", "dat", "dll", "doc",  "docx", "dylib", "exe",  "gz",
    "ico", "jar", "lib",  "o",     "obj", "odp", "ods",  "odt",  "pdf",   "png",  "ppt",
    "pptx", "pyc", "pyo", "so",    "tar", "wasm", "war", "webp", "xls",   "xlsx", "zip"};

std::size_t read_offset(const Json& args) {
  auto it = args.is_object() ? args.find("offset") : args.end();
  if (it == args.end() || !it->is_number_integer()) return 0;
  // Unsigned values are taken separately because one above the signed 64-bit maximum would not
  // survive the signed read below.
  if (it->is_number_unsigned()) return static_cast<std::size_t>(it->get<std::uint64_t>());
  auto v = it->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::size_t>(v);
}

// Unusable values fall back and large ones are clamped: 0, -5 and "10" as a text give 2000, 50
// stays 50, and 9000 gives 4000.
std::size_t read_limit(const Json& args) {
  auto it = args.is_object() ? args.find("limit") : args.end();
  if (it == args.end() || !it->is_number_integer()) return kReadDefaultLimit;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v == 0 ? kReadDefaultLimit : v > kReadMaxLimit ? kReadMaxLimit : static_cast<std::size_t>(v);
  }
  auto v = it->get<std::int64_t>();
  if (v <= 0) return kReadDefaultLimit;
  return v > static_cast<std::int64_t>(kReadMaxLimit) ? kReadMaxLimit : static_cast<std::size_t>(v);
}

// The path as a quoted string literal, so the model can paste it into a Glob call.
std::string quote_path(std::string_view text) {
  std::string out = "\"";
  // With a signed char, the bytes of non-ASCII characters would be negative and fall under the
  // control-character test; as unsigned they pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Reads up to `limit` bytes from the open file.
Result<std::string> read_up_to(fs::ReadableFile& file, std::uint64_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // A read may return less than asked, so the loop goes on until the limit or a read of 0 bytes.
    // Asking for no more than the remainder keeps the result within `limit`.
    auto n = file.read(buf, std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The type comes from the file's extension, so this checks that the content agrees with it: a PNG
// renamed to .jpg is refused. A type without a branch here is refused too.
bool has_image_signature(std::string_view bytes, std::string_view mime) {
  if (mime == "image/png") return bytes.size() >= 8 && bytes.substr(0, 8) == "\x89PNG\r\n\x1a\n";
  if (mime == "image/gif") return bytes.size() >= 4 && bytes.substr(0, 4) == "GIF8";
  if (mime == "image/jpeg") return bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF";
  if (mime == "image/webp") return bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP";
  return false;
}

// The handle must still be at its start, as the signature is looked for in the first bytes read
// from it.
ToolResult<Json> read_image(fs::ReadableFile& file, const std::string& display, std::uint64_t size,
                            std::string_view mime) {
  if (size > kImageLimit)
    return std::unexpected(make_tool_error("TOOL_FAILED", display + " is " + std::to_string(size) +
                                                              " bytes; images above " + std::to_string(kImageLimit) +
                                                              " bytes are not inlined"));
  // One byte over the limit tells a file of exactly 10000000 bytes, which is accepted, from one
  // that grew past it after its size was taken.
  auto bytes = read_up_to(file, kImageLimit + 1);
  if (!bytes) return std::unexpected(io_error_to_tool_error("read", bytes.error()));
  if (bytes->size() > kImageLimit)
    return std::unexpected(make_tool_error("TOOL_FAILED", display + " exceeds " + std::to_string(kImageLimit) +
                                                              " bytes; images above this limit are not inlined"));
  if (!has_image_signature(*bytes, mime))
    return std::unexpected(
        make_tool_error("TOOL_BINARY_CONTENT", display + " does not look like a valid " + std::string(mime) + " image"));
  return Json{{"path", display},
              {"text", "Image file " + display + " (" + std::to_string(bytes->size()) + " bytes, " + std::string(mime) +
                           "); the image is attached to this result."},
              {"images", Json::array({Json{{"data", base::base64_encode(*bytes)}, {"mimeType", mime}}})}};
}

std::string join_notices(const std::vector<std::string>& notices) {
  std::string out;
  for (const auto& n : notices) {
    if (!out.empty()) out += "; ";
    out += n;
  }
  return out;
}

}  // namespace

ToolResult<Json> run_read_tool(const FileToolContext& ctx, const Json& args) {
  auto root = workspace_required_error(ctx.workspace_root);
  if (!root) return std::unexpected(root.error());
  auto path = text_argument(args, "path");
  if (!path) return std::unexpected(make_tool_error("INVALID_ARGUMENT", "path required"));
  auto resolved = resolve_allowed_path(ctx, *root, *path);
  if (!resolved) return std::unexpected(resolved.error());
  const std::size_t offset = read_offset(args);
  const std::size_t limit = read_limit(args);

  // One handle for the checks and the read, so the file cannot be swapped in between. The
  // open does not block on a FIFO; the type check refuses it before any read.
  auto file = fs::open_read_at(*ctx.fs, resolved->beneath());
  if (!file) return std::unexpected(io_error_to_tool_error_or_not_found("read", *path, file.error()));
  auto info = (*file)->info();
  if (!info) return std::unexpected(io_error_to_tool_error_or_not_found("read", *path, info.error()));
  if (info->is_dir)
    return std::unexpected(make_tool_error(
        "READ_PATH_IS_DIRECTORY", "Read requires a file, but " + *path + " is a directory; use Glob with path=" +
                                      quote_path(*path) + " and pattern=\"**/*\" (activate Glob first if it is deferred)"));
  if (!info->is_file) return std::unexpected(make_tool_error("INVALID_ARGUMENT", "Read requires a regular file: " + *path));
  if (is_multiply_linked(info->is_file, info->links)) return std::unexpected(hard_link_denied_error(*path, info->links));

  const std::string display = display_tool_path(*ctx.fs, resolved->location, *root, resolved->path);
  // The extension of the resolved path counts, not that of the path as given.
  if (auto ext = lowercase_extension(resolved->path)) {
    if (auto mime = image_mime_type(*ext)) return read_image(**file, display, info->size, *mime);
    for (auto binary : kBinaryExtensions)
      if (*ext == binary)
        return std::unexpected(make_tool_error("TOOL_BINARY_CONTENT",
                                               display + " is a binary file (." + *ext + ") and has no text to read"));
  }

  // One pass through a small buffer: the binary test on the first bytes before anything else
  // is read, then line by line, keeping only the window's lines.
  const std::size_t header_bytes = hashline::format_view_header(display, "0000").size() + 1;
  // The header counts against the budget, but the real tag is known only after the scan, so a
  // four-character placeholder supplies its length; the 1 is the newline after it.
  std::size_t running = header_bytes, shown = 0, cut = 0;
  bool budget_hit = false;
  std::string rows;
  // Holds the 1-based numbers of lines returned in full; this is what the view records as read.
  hashline::LineSet seen;
  hashline::ScanOptions scan_options;
  scan_options.max_chars = kReadMaxLineChars;
  scan_options.keep_text = hashline::kMaxRetainedTextBytes;
  scan_options.refuse_binary = true;
  scan_options.visit = [&](std::size_t index, std::string_view kept, bool line_cut) {
    // Lines before the window are skipped but the scan goes on.
    if (index < offset) return true;
    std::string row = std::to_string(index + 1);
    row += ':';
    row += kept;
    // The extra 1 is the newline that separates this row from the one before; the first row has
    // none.
    running += row.size() + (shown == 0 ? 0 : 1);
    // Checked before the row is added, so a row that would pass the budget is left out whole and
    // the next call can start with it.
    if (running > kReadContentBudget) {
      budget_hit = true;
      return false;
    }
    if (shown != 0) rows += '\n';
    rows += row;
    ++shown;
    // A shortened line counts as shown, so the next offset moves past it, but it is not marked as
    // seen because its end was never returned.
    if (line_cut) {
      ++cut;
    } else {
      seen.insert(static_cast<std::uint32_t>(index + 1));
    }
    return shown < limit;
  };
  // The result has two layers: an error means the read failed, while an empty value inside a
  // success means the content was refused as binary.
  auto scanned = hashline::scan_text(**file, scan_options);
  if (!scanned) return std::unexpected(io_error_to_tool_error_or_not_found("read", *path, scanned.error()));
  if (!*scanned)
    return std::unexpected(
        make_tool_error("TOOL_BINARY_CONTENT", display + " looks like binary content and was not read as text"));
  const hashline::TextScan& text = **scanned;
  const std::size_t total = text.lines;
  const std::string& tag = text.tag;
  // With 10 lines, offset 4 and 3 rows shown, 4 + 3 < 10, so more remain. Capping the offset at
  // the total makes offset 20 give 10 + 0, which is not less than 10, and keeps a huge offset from
  // overflowing the sum.
  const bool more = budget_hit || std::min(offset, total) + shown < total;
  struct {
    std::size_t shown, cut;
    bool budget_hit, more;
    std::string text;
  } window{shown, cut, budget_hit, more, hashline::format_view_header(display, tag) + "\n" + rows};
  // A text too large for the view state to keep is recorded by its tag alone.
  hashline::record_read_view(ctx.view, hashline::to_forward_slash_path(resolved->path), text.text.value_or(""), tag,
                             std::move(seen));

  std::vector<std::string> notices;
  // An offset past the end gets this notice in place of the end-of-file one below; an empty file
  // read from offset 0 gets only the latter.
  if (window.shown == 0 && offset != 0)
    notices.push_back("offset " + std::to_string(offset) + " is past the end of the file (" + std::to_string(total) +
                      " lines total)");
  if (window.budget_hit) notices.push_back("stopped at the " + std::to_string(kReadContentBudget / 1024) + "KB result budget");
  if (window.more)
    notices.push_back(std::to_string(total) + " lines total; next offset is " + std::to_string(offset + window.shown));
  else if (window.shown != 0 || offset == 0)
    notices.push_back("end of file (" + std::to_string(total) + " lines total)");
  if (window.cut > 0)
    notices.push_back(std::to_string(window.cut) + " line(s) longer than " + std::to_string(kReadMaxLineChars) +
                      " characters were cut");

  // `truncated` reports cut lines or a spent budget, not a window that merely ended at its line
  // limit; in that case the notice and totalLines show that more follows. `offset` is returned as
  // requested, even past the end.
  Json out{{"path", display},
           {"root", path_location_name(resolved->location)},
           {"content", std::move(window.text)},
           {"tag", tag},
           {"truncated", window.cut > 0 || window.budget_hit},
           {"offset", offset},
           {"lineCount", window.shown},
           {"totalLines", total},
           {"fileBytes", info->size}};
  if (!notices.empty()) out["notice"] = join_notices(notices);
  return out;
}

}  // namespace host::tools

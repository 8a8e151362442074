/*
 * Changes, deletes or moves one existing file. The whole file is read first, then the arguments
 * are reduced to a tag and a text of line operations, either taken as given or built from an
 * old_string and new_string pair, and apply_edit_ops turns these and the bytes into an outcome.
 * The outcome picks the ending: unlink the source, write over it, or write a second path and then
 * unlink the source. run_edit_tool updates the session's view only after the file system steps of
 * that ending have succeeded.
 */
#include "core/base/utf8.hpp"
#include "tools/denylist/denylist.hpp"
#include "tools/file_tools/file_tools.hpp"
#include "tools/hashline/text_scan.hpp"
#include "tools/hashline/apply.hpp"
#include "tools/hashline/tag.hpp"
#include "tools/hashline/view.hpp"

namespace host::tools {
namespace {

using Json = nlohmann::json;

// Both argument forms end up as this pair, so everything after select_form handles a single case.
struct EditForm {
  std::string tag;
  std::string ops;
};

ToolError tag_required() {
  return make_tool_error("EDIT_TAG_REQUIRED", "tag required; pass the 4-hex tag from the latest Read, Grep, Write, or Edit");
}

// The replacement form becomes one line operation on the live tag.
ToolResult<EditForm> legacy_form(std::string_view bytes, const std::string& old_string, const std::string& new_string,
                                 const std::string& path_as_given) {
  // Matching runs on the decoded text, so `at` and the match length are byte positions there, not
  // in the raw file, which may carry a byte order mark or another encoding.
  const auto decoded = hashline::tag::decode_text(bytes);
  const std::string& text = decoded.text;
  std::size_t matches = 0, at = 0;
  if (old_string.empty()) {
    // An empty old_string passes only for an empty text, where 0 + 1 gives one match at offset 0
    // and new_string becomes the content; "ab" gives 3 and is refused.
    matches = base::count_chars(text) + 1;  // every character boundary
  } else {
    // The search resumes after the end of a match, so overlaps are not counted: "aa" occurs once
    // in "aaa". `at` keeps the first position, which is the right one when the count is 1.
    for (std::size_t pos = text.find(old_string); pos != std::string::npos;
         pos = text.find(old_string, pos + old_string.size())) {
      if (matches++ == 0) at = pos;
    }
  }
  if (matches == 0)
    return std::unexpected(make_tool_error("EDIT_LEGACY_MATCH_FAILED", "old_string not found in " + path_as_given +
                                                                           "; re-read the file to verify the content"));
  if (matches > 1)
    return std::unexpected(make_tool_error("EDIT_LEGACY_MATCH_FAILED", "old_string must match exactly once; found " +
                                                                           std::to_string(matches) + " matches in " +
                                                                           path_as_given));
  auto ops = legacy_edit_to_ops(text, at, old_string.size(), new_string);
  if (!ops) return std::unexpected(make_tool_error("EDIT_NO_CHANGE", "new_string is identical to old_string; nothing to change"));
  // The tag is computed from the text just searched, so this form needs none from the caller.
  return EditForm{hashline::tag::compute_tag(text), std::move(*ops)};
}

// ops and tag together win over old_string and new_string. One of the two alone is an error even
// when a full replacement pair is also present. An argument that is not a JSON text counts as
// absent, so a numeric tag beside ops yields EDIT_TAG_REQUIRED.
ToolResult<EditForm> select_form(const Json& args, std::string_view bytes, const std::string& path_as_given) {
  auto ops = text_argument(args, "ops");
  auto tag = text_argument(args, "tag");
  if (ops && tag) return EditForm{std::move(*tag), std::move(*ops)};
  if (ops) return std::unexpected(tag_required());
  if (tag) return std::unexpected(make_tool_error("INVALID_ARGUMENT", "ops required"));
  auto old_string = text_argument(args, "old_string");
  auto new_string = text_argument(args, "new_string");
  if (!old_string || !new_string) return std::unexpected(tag_required());
  return legacy_form(bytes, *old_string, *new_string, path_as_given);
}

std::string too_large(const std::string& display, std::uint64_t size) {
  return display + " is " + std::to_string(size) + " bytes; files above " + std::to_string(kEditMaxBytes) +
         " bytes are not edited";
}

// The file's bytes, refusing a FIFO, socket or device before reading from it, a file with
// other names, binary content (on its first bytes) and a file above the bound before it is
// held.
ToolResult<std::string> read_source(fs::Filesystem& fs, const fs::Beneath& at, const std::string& path_as_given,
                                    const std::string& display) {
  auto file = fs::open_read_at(fs, at);
  if (!file) return std::unexpected(io_error_to_tool_error_or_not_found("read", path_as_given, file.error()));
  auto info = (*file)->info();
  if (!info) return std::unexpected(io_error_to_tool_error("read", info.error()));
  if (!info->is_file && !info->is_dir)
    return std::unexpected(make_tool_error("INVALID_ARGUMENT", "Edit requires a regular file: " + path_as_given));
  // write_in_place repeats this test for a rewrite, but the deletion in run_edit_tool relies on
  // this one.
  if (is_multiply_linked(info->is_file, info->links))
    return std::unexpected(hard_link_denied_error(path_as_given, info->links));
  // The reported size refuses a large file before any read; the loop below checks again because
  // the file may grow meanwhile.
  if (info->size > kEditMaxBytes) return std::unexpected(make_tool_error("TOOL_FAILED", too_large(display, info->size)));
  auto binary = [&] {
    return make_tool_error("TOOL_BINARY_CONTENT", display + " looks like binary content and was not read as text");
  };
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = (*file)->read(buf, sizeof buf);
    if (!n) return std::unexpected(io_error_to_tool_error_or_not_found("read", path_as_given, n.error()));
    if (*n == 0) break;
    // Must be taken before the append: afterwards `out` is no longer empty and the early binary
    // test would never run.
    const bool first = out.empty();
    out.append(buf, *n);
    // UTF-16 is judged on every unit, once the whole file is in.
    const bool utf16 = out.starts_with("\xFF\xFE") || out.starts_with("\xFE\xFF");
    if (first && !utf16 && hashline::tag::is_binary(std::string_view(out).substr(0, hashline::kBinaryProbeBytes)))
      return std::unexpected(binary());
    // Tested after each chunk, so `out` never holds more than one buffer beyond the bound.
    if (out.size() > kEditMaxBytes)
      return std::unexpected(make_tool_error("TOOL_FAILED", display + " exceeds " + std::to_string(kEditMaxBytes) +
                                                                " bytes; files above this limit are not edited"));
  }
  if (hashline::tag::is_binary(out)) return std::unexpected(binary());
  return out;
}

Json edit_result(const std::string& display, PathLocation location, const hashline::apply::EditOutcome& outcome) {
  return Json{{"path", display},
              {"root", path_location_name(location)},
              {"tag", outcome.tag},
              {"header", hashline::format_view_header(display, outcome.tag)},
              {"ops", outcome.ops},
              {"warnings", outcome.warnings}};
}

}  // namespace

ToolResult<Json> run_edit_tool(const FileToolContext& ctx, const Json& args) {
  auto root = workspace_required_error(ctx.workspace_root);
  if (!root) return std::unexpected(root.error());
  auto path = text_argument(args, "path");
  if (!path) return std::unexpected(make_tool_error("INVALID_ARGUMENT", "path required"));
  auto source = resolve_allowed_path(ctx, *root, *path);
  if (!source) return std::unexpected(source.error());
  const fs::Beneath source_at = source->beneath();
  const std::string display = display_tool_path(*ctx.fs, source->location, *root, source->path);
  // The bytes are needed before the arguments are sorted out, because a replacement pair is
  // matched against them; a missing file is therefore reported ahead of a missing tag or ops.
  auto bytes = read_source(*ctx.fs, source_at, *path, display);
  if (!bytes) return std::unexpected(bytes.error());
  auto form = select_form(args, *bytes, *path);
  if (!form) return std::unexpected(form.error());

  // Read and Write record their views under this same forward-slash form of the resolved path;
  // another spelling here would miss their entries.
  const std::string view_key = hashline::to_forward_slash_path(source->path);
  auto outcome = hashline::apply::apply_edit_ops(display, view_key, form->tag, form->ops, *bytes, ctx.view);
  if (!outcome) return std::unexpected(outcome.error());

  if (outcome->deleted) {
    if (auto st = fs::unlink_at(*ctx.fs, source_at); !st) return std::unexpected(io_error_to_tool_error("delete", st.error()));
    if (ctx.view) hashline::forget_viewed_path(*ctx.view->state, ctx.view->session_id, view_key);
    return Json{{"path", display},
                {"root", path_location_name(source->location)},
                {"deleted", true},
                {"ops", outcome->ops},
                {"warnings", outcome->warnings}};
  }

  // The outcome's text is in decoded form; line endings, byte order mark and encoding are put back
  // here, so an edit does not convert the rest of the file.
  const std::string out =
      hashline::tag::encode_text(outcome->text, outcome->crlf, outcome->utf8_bom, outcome->encoding);
  if (!outcome->destination) {
    if (auto st = write_in_place(*ctx.fs, "Edit", source_at, *path, out); !st) return std::unexpected(st.error());
    hashline::record_written_view(ctx.view, view_key, outcome->text, outcome->tag);
    return edit_result(display, source->location, *outcome);
  }

  const std::string& dest_text = *outcome->destination;
  auto dest = resolve_tool_path(*ctx.fs, *root, ctx.scratch_dir, dest_text, ctx.allow_outside);
  if (!dest) return std::unexpected(guard_error_to_tool_error(dest.error()));
  if (is_denied_path(dest->path)) return std::unexpected(workspace_path_denied_error(dest_text));
  // This must come before the write: with one path on both sides, the move would write the new
  // text and then unlink it.
  if (normalize_path_lexically(dest->path) == normalize_path_lexically(source->path))
    return std::unexpected(
        make_tool_error("EDIT_NO_CHANGE", "MV destination resolves to the source file; choose a different destination"));
  const fs::Beneath dest_at = dest->beneath();
  if (auto made = make_parent_dirs(*ctx.fs, dest_at); !made) return std::unexpected(made.error());
  // Writing comes before unlinking, so a failed write leaves the source in place. If the unlink
  // fails, both files exist and the call reports an error.
  if (auto st = write_in_place(*ctx.fs, "Edit", dest_at, dest_text, out); !st) return std::unexpected(st.error());
  if (auto st = fs::unlink_at(*ctx.fs, source_at); !st) return std::unexpected(io_error_to_tool_error("move", st.error()));
  if (ctx.view) hashline::forget_viewed_path(*ctx.view->state, ctx.view->session_id, view_key);
  const auto written = hashline::tag::decode_text(out);
  hashline::record_written_view(ctx.view, hashline::to_forward_slash_path(dest->path), written.text, outcome->tag);
  const std::string dest_display = display_tool_path(*ctx.fs, dest->location, *root, dest->path);
  Json result = edit_result(dest_display, dest->location, *outcome);
  result["movedFrom"] = display;
  return result;
}

}  // namespace host::tools

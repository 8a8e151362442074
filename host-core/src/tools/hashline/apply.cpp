/*
 * Computes the result of an edit in memory, in stages that each may refuse it. The tag and
 * operations are parsed first, then the live bytes are decoded, hashed and split into lines. The
 * operations are lowered to a plan on those line numbers, and the plan is checked against the
 * quoted tag and against the lines the session has seen. Only then is the new text built. Session
 * state can change on the way, even when the call fails.
 */
#include "tools/hashline/apply.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

namespace host::tools::hashline::apply {
namespace {

bool is_head_or_tail(const HashlineOp& op) {
  if (op.kind == OpKind::Rem || op.kind == OpKind::Mv) return true;
  if (op.kind != OpKind::Put) return false;
  return (op.locator.kind == LocatorKind::Before && op.locator.first == 1) || op.locator.kind == LocatorKind::End;
}

const char* encoding_name(tag::Encoding e) { return e == tag::Encoding::Utf8 ? "UTF-8" : "UTF-16"; }

// A quoted tag that is not the live one: head/tail edits go on with a warning, others fail.
ToolResult<bool> check_tag(const std::string& quoted, const std::string& live, const std::vector<HashlineOp>& ops,
                           const EditPlan& plan, std::string_view display_path, const std::string& state_path,
                           const std::optional<ViewContext>& session, std::vector<std::string>& warnings) {
  // True means the tag is live, false a stale one that is tolerated. The caller checks for unseen
  // lines only on true.
  if (quoted == live) return true;
  if (std::all_of(ops.begin(), ops.end(), is_head_or_tail)) {
    warnings.push_back(fmt::format("stale tag {} applied at file head/tail; live tag is {}", quoted, live));
    return false;
  }
  // Separates a tag the session has no view for from one it recorded before the file changed.
  // Without a session store both end as a mismatch.
  if (session && session->state && !lookup_view(*session->state, session->session_id, state_path, quoted)) {
    return tool_error("EDIT_TAG_UNKNOWN",
                      fmt::format("tag {} is well-formed but this session never recorded it for {}; Read the file "
                                  "and retry with the live tag {}",
                                  quoted, display_path, live),
                      {{"liveTag", live}, {"expectedTag", quoted}});
  }
  return tool_error(
      "EDIT_TAG_MISMATCH",
      fmt::format("tag {} does not hash the live file (live tag {}); Read {} and retry with the live tag", quoted, live,
                  display_path),
      {{"liveTag", live}, {"expectedTag", quoted}, {"anchors", plan.anchors()}});
}

}  // namespace

ToolResult<EditOutcome> apply_edit_ops(std::string_view display_path, const std::string& state_path,
                                       std::string_view tag_text, std::string_view ops_text, std::string_view bytes,
                                       const std::optional<ViewContext>& session) {
  const bool well_formed = tag_text.size() == 4 && std::all_of(tag_text.begin(), tag_text.end(), [](char c) {
                             return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                           });
  if (!well_formed)
    return tool_error("EDIT_TAG_REQUIRED",
                      "tag must be 4 hexadecimal digits from the latest Read, Grep, Write, or Edit result");
  std::string quoted(tag_text);
  // Upper case makes "a1b2" and "A1B2" the same tag in the comparisons below.
  for (char& c : quoted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto parsed = parse::parse_ops(ops_text);
  if (!parsed) return std::unexpected(parsed.error());
  // The header is optional, but when present it must agree with both arguments exactly.
  if (parsed->header && (parsed->header->path != display_path || parsed->header->tag != quoted)) {
    return tool_error("INVALID_ARGUMENT", fmt::format("ops header [{}#{}] disagrees with path={} tag={}",
                                                      parsed->header->path, parsed->header->tag, display_path, quoted));
  }

  const tag::DecodedText live = tag::decode_text(bytes);
  // Writing back would turn every undecodable byte, edited or not, into U+FFFD.
  if (live.lossy) {
    return tool_error("EDIT_UNDECODABLE_TEXT",
                      fmt::format("{} holds bytes that are not valid {} text; Edit would replace them with U+FFFD, "
                                  "so it refuses; use Write to replace the whole file",
                                  display_path, encoding_name(live.encoding)));
  }
  const std::string live_tag = tag::compute_tag(live.text);
  const std::vector<std::string> lines = tag::split_lines(live.text);
  const bool trailing_newline = !live.text.empty() && live.text.back() == '\n';

  std::vector<HashlineOp>& ops = parsed->ops;
  // Runs before lowering, so a PUT from a register already carries its rows when the plan is made.
  if (auto ok = resolve_registers(ops, lines, session); !ok) return std::unexpected(ok.error());
  // Lowered before the tag is checked, because the mismatch error lists the plan's anchors.
  auto plan = lower_ops(ops, lines.size());
  if (!plan) return std::unexpected(plan.error());
  if (plan->rem && plan->destination) return tool_error("EDIT_RANGE_INVALID", "REM and MV cannot share one Edit call");
  const bool any_deleted = std::find(plan->deleted.begin(), plan->deleted.end(), true) != plan->deleted.end();
  if (plan->rem && (any_deleted || !plan->inserts.empty()))
    return tool_error("EDIT_RANGE_INVALID", "REM cannot combine with PUT or CUT");

  EditOutcome out;
  out.crlf = live.crlf;
  out.utf8_bom = live.utf8_bom;
  out.encoding = live.encoding;
  out.ops = summarize_ops(ops);

  auto fresh = check_tag(quoted, live_tag, ops, *plan, display_path, state_path, session, out.warnings);
  if (!fresh) return std::unexpected(fresh.error());
  if (*fresh && session && session->state) {
    // Looked up by the full text rather than the tag: four hex digits give 65536 values, so two
    // texts can share one.
    auto record = lookup_view_by_text(*session->state, session->session_id, state_path, live.text);
    if (record && *record) {
      auto ok = check_unseen_lines(lines, *plan, **record);
      if (!ok) {
        // "merged" is set when every unseen line was revealed in full. A truncated reveal lacks
        // it, and then nothing is recorded as seen.
        if (ok.error().details.value("merged", false)) {
          // The model now holds these lines; the same edit sent again goes through.
          LineSet revealed;
          for (const auto& entry : ok.error().details["unseenLines"]) revealed.insert(entry["line"].get<std::uint32_t>());
          merge_revealed_lines(*session->state, session->session_id, state_path, live.text, revealed);
        }
        return std::unexpected(ok.error());
      }
    }
  }

  // A removal leaves the text as it is and returns before the no-change test below, which would
  // otherwise refuse it.
  if (plan->rem) {
    out.text = live.text;
    out.tag = quoted;
    out.deleted = true;
    return out;
  }

  const std::vector<std::string> new_lines = apply_plan(lines, *plan);
  // Deleting every line leaves an empty file, not a lone newline.
  const bool final_newline = !new_lines.empty() && (trailing_newline || lines.empty());
  // A text without a final newline stays without one, whereas a file that had no lines gains one:
  // "x" put into an empty file ends in a newline.
  out.text = tag::join_lines(new_lines, final_newline);
  // A move may leave the text identical, since the new destination is itself a change.
  if (out.text == live.text && !plan->destination)
    return tool_error("EDIT_NO_CHANGE",
                      "apply produced identical text; widen or shrink the range so it names changed lines only");
  out.tag = tag::compute_tag(out.text);
  out.destination = plan->destination;
  return out;
}

}  // namespace host::tools::hashline::apply

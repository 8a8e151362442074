// The applier's session checks: register captures and pastes, and lines never shown.
#include <fmt/format.h>

#include "core/base/utf8.hpp"
#include "tools/hashline/apply.hpp"

namespace host::tools::hashline::apply {

// Works through the operations in order, so a PUT can paste what an earlier CUT of the same call
// captured. Changes `ops` in place.
ToolResult<void> resolve_registers(std::vector<HashlineOp>& ops, const std::vector<std::string>& lines,
                                   const std::optional<ViewContext>& session) {
  const bool has_session = session && session->state;
  for (HashlineOp& op : ops) {
    // A range that runs past the last line is passed over here, without a capture or an error,
    // which keeps the indexing below within `lines`.
    if (op.kind == OpKind::Cut && op.locator.kind == LocatorKind::Range && op.locator.last <= lines.size()) {
      const std::size_t count = static_cast<std::size_t>(op.locator.last) - op.locator.first + 1;
      if (count > kMaxCaptureLines)
        return tool_error("INVALID_ARGUMENT", fmt::format("CUT capture exceeds {} lines", kMaxCaptureLines));
      std::size_t bytes = 0;
      // The extra byte per line stands for its line break.
      for (std::size_t i = op.locator.first; i <= op.locator.last; ++i) bytes += lines[i - 1].size() + 1;
      if (bytes > kMaxCaptureBytes)
        return tool_error("INVALID_ARGUMENT", fmt::format("CUT capture exceeds {} bytes", kMaxCaptureBytes));
      // Placed after the size limits, so they also bind a CUT that names no register.
      if (!op.reg) continue;
      if (!has_session)
        return tool_error("EDIT_REGISTER_EMPTY", fmt::format("named register @{} needs a session snapshot store", *op.reg));
      // Stored at once: the capture survives a later failure of the same call.
      store_register(*session->state, session->session_id, *op.reg,
                     std::vector<std::string>(lines.begin() + op.locator.first - 1, lines.begin() + op.locator.last));
    } else if (op.kind == OpKind::Put && op.reg) {
      std::optional<std::vector<std::string>> held;
      if (has_session) held = lookup_register(*session->state, session->session_id, *op.reg);
      if (!held) return tool_error("EDIT_REGISTER_EMPTY", fmt::format("register @{} is empty; CUT into it first", *op.reg));
      op.rows = std::move(*held);
      // With its rows filled in and the register cleared, the operation is now the same as a PUT
      // with literal rows.
      op.reg.reset();
    }
  }
  return {};
}

// Refuses a plan anchored on lines missing from `seen` and sends their text along in the error.
// The caller reads "merged" and "unseenLines" from the details, so those names and the "line" key
// must stay in step with apply_edit_ops.
ToolResult<void> check_unseen_lines(const std::vector<std::string>& lines, const EditPlan& plan,
                                    const LineSet& seen) {
  std::vector<std::uint32_t> unseen;
  for (std::uint32_t line : plan.anchors()) {
    // An empty file has no line 1 to have been shown.
    if (line <= lines.size() && !seen.contains(line)) unseen.push_back(line);
  }
  if (unseen.empty()) return {};

  nlohmann::json reveal = nlohmann::json::array();
  bool clipped_any = false;
  for (std::size_t k = 0; k < unseen.size() && k < kRevealLines; ++k) {
    const std::string& text = lines[unseen[k] - 1];
    // Measured in characters and cut at a character boundary, so a multi-byte character is not
    // split: a line of 300 characters shows its first 256.
    const bool clipped = base::count_chars(text) > kRevealChars;
    clipped_any = clipped_any || clipped;
    reveal.push_back({{"line", unseen[k]},
                      {"text", clipped ? text.substr(0, base::prefix_bytes(text, kRevealChars)) : text},
                      {"clipped", clipped}});
  }
  // Either limit is enough: 41 unseen lines reveal 40, and a single overlong line also counts as
  // truncated.
  const bool truncated = unseen.size() > kRevealLines || clipped_any;
  nlohmann::json details = {
      {"unseenLines", std::move(reveal)}, {"unseenCount", unseen.size()}, {"revealTruncated", truncated}};
  // Returns without "merged", so lines shown in part or left out are not taken as seen and the
  // same edit would fail again.
  if (truncated) {
    return tool_error(
        "EDIT_LINES_UNSEEN",
        fmt::format("anchors reference {} unseen line(s); the reveal is truncated — re-read the range and retry",
                    unseen.size()),
        std::move(details));
  }
  std::string listed;
  // At most kRevealLines numbers reach this list, as longer ones returned above.
  for (std::uint32_t line : unseen) listed += (listed.empty() ? "" : ", ") + std::to_string(line);
  // Tells the caller to record these lines as seen, which is what lets the unchanged retry pass
  // this check.
  details["merged"] = true;
  return tool_error(
      "EDIT_LINES_UNSEEN",
      fmt::format("anchors reference lines never displayed ({}). The current content is inlined; retry the same tag "
                  "unchanged",
                  listed),
      std::move(details));
}

}  // namespace host::tools::hashline::apply

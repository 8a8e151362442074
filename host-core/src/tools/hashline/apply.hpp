#pragma once
// The applier: checks an edit against the live file and the session, and computes the new text.
// It only computes: the caller writes the file and records the new view. No lock is held.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/hashline/ops.hpp"
#include "tools/hashline/tag.hpp"
#include "tools/hashline/tool_error.hpp"
#include "tools/hashline/view_state.hpp"

namespace host::tools::hashline::apply {

inline constexpr std::uint64_t kMaxPlanLines = 100000;
inline constexpr std::uint32_t kStartMarker = 0;
inline constexpr std::uint32_t kEndMarker = 4294967295u;
inline constexpr std::size_t kMaxCaptureLines = 4096;
inline constexpr std::size_t kMaxCaptureBytes = 1048576;
inline constexpr std::size_t kRevealLines = 40;
inline constexpr std::size_t kRevealChars = 256;

// All operations lowered onto the line numbers of the tagged snapshot.
struct EditPlan {
  explicit EditPlan(std::size_t line_count);

  std::size_t line_count;
  std::vector<bool> deleted;      // by line number
  std::vector<bool> range_lines;  // lines named by PUT and CUT ranges
  std::vector<bool> anchor_lines;
  bool anchor_start = false;  // the start marker
  bool anchor_end = false;    // the end marker
  std::map<std::uint32_t, std::vector<std::string>> inserts;  // gap g lies before line g + 1
  std::set<std::uint32_t> used_gaps;
  std::uint64_t amplification = 0;
  bool rem = false;
  std::optional<std::string> destination;

  void add_anchor(std::uint32_t line);  // a real line (1..n); markers have their flags
  // Anchored line numbers, ascending, markers left out.
  std::vector<std::uint32_t> anchors() const;
};

struct EditOutcome {
  std::string text;  // the new text; the old one for REM
  bool crlf = false;
  bool utf8_bom = false;
  tag::Encoding encoding = tag::Encoding::Utf8;
  std::string tag;  // of the new text; the quoted tag for REM
  std::vector<std::string> warnings;
  std::vector<std::string> ops;
  std::optional<std::string> destination;
  bool deleted = false;
};

ToolResult<EditOutcome> apply_edit_ops(std::string_view display_path, const std::string& state_path,
                                       std::string_view tag, std::string_view ops_text, std::string_view bytes,
                                       const std::optional<ViewContext>& session);

ToolResult<void> check_line_in_bounds(std::uint32_t line, std::size_t line_count);
ToolResult<void> check_overlapping_anchors(std::vector<bool>& range_lines, std::uint32_t first, std::uint32_t last,
                                           std::size_t line_count);
ToolResult<void> check_insert_gaps(std::set<std::uint32_t>& used_gaps, std::uint32_t gap);
ToolResult<EditPlan> lower_ops(const std::vector<HashlineOp>& ops, std::size_t line_count);
std::vector<std::string> apply_plan(const std::vector<std::string>& lines, const EditPlan& plan);
std::vector<std::string> summarize_ops(const std::vector<HashlineOp>& ops);
std::string render_locator(const HashlineLocator& locator);

// Session checks of the applier.
ToolResult<void> resolve_registers(std::vector<HashlineOp>& ops, const std::vector<std::string>& lines,
                                   const std::optional<ViewContext>& session);
ToolResult<void> check_unseen_lines(const std::vector<std::string>& lines, const EditPlan& plan,
                                    const LineSet& seen);

}  // namespace host::tools::hashline::apply

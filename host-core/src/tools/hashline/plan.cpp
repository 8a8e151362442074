// Lowering operations into one plan over the tagged snapshot, and applying it in one pass.
#include <fmt/format.h>

#include "tools/hashline/apply.hpp"

namespace host::tools::hashline::apply {
namespace {

constexpr const char* kRange = "EDIT_RANGE_INVALID";

std::unexpected<ToolError> block_unresolved(std::uint32_t n) {
  return tool_error("EDIT_BLOCK_UNRESOLVED",
                    fmt::format("block locator on line {} is not resolved in this release; use PUT {}.={}: or a "
                                "concrete range instead",
                                n, n, n));
}

// The total runs across all ops of a plan, so many small ops meet the same limit as one large one.
// Exactly kMaxPlanLines still passes.
ToolResult<void> count_plan_lines(EditPlan& plan, std::uint64_t lines) {
  plan.amplification += lines;
  if (plan.amplification > kMaxPlanLines)
    return tool_error("EDIT_AMPLIFICATION_LIMIT", fmt::format("lowering exceeded {} IR lines", kMaxPlanLines));
  return {};
}

// Bounds and overlap of N.=M, then every line enters deleted and the anchors.
ToolResult<void> lower_range(EditPlan& plan, const HashlineLocator& loc, bool count_lines) {
  // Both ends must be in bounds before check_overlapping_anchors runs, since it indexes
  // range_lines without a test of its own.
  if (auto ok = check_line_in_bounds(loc.first, plan.line_count); !ok) return ok;
  if (auto ok = check_line_in_bounds(loc.last, plan.line_count); !ok) return ok;
  if (auto ok = check_overlapping_anchors(plan.range_lines, loc.first, loc.last, plan.line_count); !ok) return ok;
  if (count_lines) {
    if (auto ok = count_plan_lines(plan, static_cast<std::uint64_t>(loc.last) - loc.first + 1); !ok) return ok;
  }
  for (std::uint64_t line = loc.first; line <= loc.last; ++line) {
    plan.deleted[line] = true;
    plan.add_anchor(static_cast<std::uint32_t>(line));
  }
  return {};
}

ToolResult<void> lower_put(EditPlan& plan, const HashlineOp& op) {
  const HashlineLocator& loc = op.locator;
  if (loc.kind == LocatorKind::Block || loc.kind == LocatorKind::AfterBlock) return block_unresolved(loc.first);
  if (op.reg && !op.rows.empty()) return tool_error("EDIT_PARSE_FAILED", "a register paste takes no body rows");
  // A PUT is charged for its rows and not for the lines it replaces, hence the false given to
  // lower_range. A CUT has no rows and is charged for the lines it removes.
  if (auto ok = count_plan_lines(plan, op.rows.size()); !ok) return ok;

  std::uint32_t gap = 0;
  switch (loc.kind) {
    case LocatorKind::Range:
      if (auto ok = lower_range(plan, loc, false); !ok) return ok;
      gap = loc.first - 1;
      break;
    case LocatorKind::Before:
      if (auto ok = check_line_in_bounds(loc.first, plan.line_count); !ok) return ok;
      if (loc.first == 1) plan.anchor_start = true;
      else plan.add_anchor(loc.first);
      gap = loc.first - 1;
      break;
    case LocatorKind::After:
      if (auto ok = check_line_in_bounds(loc.first, plan.line_count); !ok) return ok;
      plan.add_anchor(loc.first);
      // An empty file has only gap 0; ">1" lands there instead of vanishing.
      gap = plan.line_count == 0 ? 0 : loc.first;
      break;
    default:  // End
      plan.anchor_end = true;
      gap = static_cast<std::uint32_t>(plan.line_count);
      break;
  }
  if (auto ok = check_insert_gaps(plan.used_gaps, gap); !ok) return ok;
  auto& rows = plan.inserts[gap];
  rows.insert(rows.end(), op.rows.begin(), op.rows.end());
  return {};
}

ToolResult<void> lower_cut(EditPlan& plan, const HashlineOp& op) {
  switch (op.locator.kind) {
    case LocatorKind::Block:
    case LocatorKind::AfterBlock:
      return block_unresolved(op.locator.first);
    case LocatorKind::Range:
      return lower_range(plan, op.locator, true);
    default:
      return tool_error("EDIT_PARSE_FAILED", "CUT requires a range (N.=M) or a block (N*)");
  }
}

}  // namespace

EditPlan::EditPlan(std::size_t n)
    : line_count(n), deleted(std::max<std::size_t>(n, 1) + 1), range_lines(deleted.size()),
      anchor_lines(deleted.size()) {}

void EditPlan::add_anchor(std::uint32_t line) { anchor_lines[line] = true; }

// Reads one flag per line, so the result is ascending and without duplicates, whatever the order
// in which the anchors were added.
std::vector<std::uint32_t> EditPlan::anchors() const {
  std::vector<std::uint32_t> out;
  for (std::size_t line = 1; line < anchor_lines.size(); ++line)
    if (anchor_lines[line]) out.push_back(static_cast<std::uint32_t>(line));
  return out;
}

ToolResult<void> check_line_in_bounds(std::uint32_t line, std::size_t n) {
  if (n > 0 && (line < 1 || line > n))
    return tool_error(kRange, fmt::format("line {} is out of bounds (file has {} lines)", line, n));
  if (n == 0 && line != 1) return tool_error(kRange, fmt::format("line {} is out of bounds in an empty file", line));
  return {};
}

ToolResult<void> check_overlapping_anchors(std::vector<bool>& range_lines, std::uint32_t first, std::uint32_t last,
                                           std::size_t) {
  for (std::uint64_t line = first; line <= last; ++line) {
    if (range_lines[line]) return tool_error(kRange, fmt::format("overlapping or duplicate anchor on line {}", line));
    range_lines[line] = true;
  }
  return {};
}

// With one op per gap, the order of two insertions at the same place never has to be decided. In a
// file of 10 lines, `>10` and `>$` collide on gap 10.
ToolResult<void> check_insert_gaps(std::set<std::uint32_t>& used_gaps, std::uint32_t gap) {
  if (!used_gaps.insert(gap).second)
    return tool_error(kRange, fmt::format("two ops target the same insert gap (index {})", gap));
  return {};
}

ToolResult<EditPlan> lower_ops(const std::vector<HashlineOp>& ops, std::size_t line_count) {
  EditPlan plan(line_count);
  for (const HashlineOp& op : ops) {
    ToolResult<void> ok;
    switch (op.kind) {
      case OpKind::Put:
        ok = lower_put(plan, op);
        break;
      case OpKind::Cut:
        ok = lower_cut(plan, op);
        break;
      case OpKind::Rem:
        if (plan.rem) return tool_error(kRange, "duplicate REM in one call");
        plan.rem = true;
        break;
      case OpKind::Mv:
        // The destination doubles as the mark that an MV was seen. A REM and an MV in one call do
        // not conflict at this point.
        if (plan.destination) return tool_error(kRange, "duplicate MV in one call");
        plan.destination = op.destination;
        break;
    }
    if (!ok) return std::unexpected(ok.error());
  }
  return plan;
}

std::vector<std::string> apply_plan(const std::vector<std::string>& lines, const EditPlan& plan) {
  std::vector<std::string> out;
  // An upper bound on the output, as amplification covers the inserted rows and also counts cut
  // lines.
  out.reserve(lines.size() + plan.amplification);
  auto emit_gap = [&](std::uint32_t gap) {
    if (auto it = plan.inserts.find(gap); it != plan.inserts.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  };
  for (std::size_t i = 1; i <= lines.size(); ++i) {
    emit_gap(static_cast<std::uint32_t>(i - 1));
    if (!plan.deleted[i]) out.push_back(lines[i - 1]);
  }
  // The loop ends with the gap before the last line. This one follows that line, or is the only
  // gap of an empty file.
  emit_gap(static_cast<std::uint32_t>(lines.size()));
  return out;
}

std::string render_locator(const HashlineLocator& loc) {
  switch (loc.kind) {
    case LocatorKind::Range:
      return fmt::format("{}.={}:", loc.first, loc.last);
    case LocatorKind::Block:
      return fmt::format("{}*:", loc.first);
    case LocatorKind::Before:
      return fmt::format("<{}:", loc.first);
    case LocatorKind::After:
      return fmt::format(">{}:", loc.first);
    case LocatorKind::End:
      return ">$:";
    case LocatorKind::AfterBlock:
      return fmt::format(">{}*:", loc.first);
  }
  return {};
}

// Gives one entry per op in the given order, without body rows or register names.
std::vector<std::string> summarize_ops(const std::vector<HashlineOp>& ops) {
  std::vector<std::string> out;
  out.reserve(ops.size());
  for (const HashlineOp& op : ops) {
    switch (op.kind) {
      case OpKind::Put:
        out.push_back("PUT " + render_locator(op.locator));
        break;
      case OpKind::Cut:
        out.push_back("CUT " + render_locator(op.locator));
        break;
      case OpKind::Rem:
        out.push_back("REM");
        break;
      case OpKind::Mv:
        out.push_back("MV " + op.destination);
        break;
    }
  }
  return out;
}

}  // namespace host::tools::hashline::apply

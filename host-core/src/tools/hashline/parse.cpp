/*
 * Turns the ops text into a list of operations, stopping at the first error. parse_ops splits the
 * text into lines and walks them with a Cursor; parse_header reads one header line and passes its
 * tokens to the parser for its keyword. Of the keyword parsers only parse_put gets the Cursor,
 * since it alone consumes further lines as body rows, and the loop in parse_ops then goes on
 * behind them. The locator, line number and register parsers see single tokens and know nothing of
 * the file, so bounds and overlaps are not tested here.
 */
#include <cctype>
#include <fmt/format.h>

#include "core/base/utf8.hpp"
#include "tools/hashline/ops.hpp"

namespace host::tools::hashline::parse {
namespace {

constexpr const char* kParse = "EDIT_PARSE_FAILED";

std::unexpected<ToolError> parse_error(std::string message) { return tool_error(kParse, std::move(message)); }

// `start` is npos while no token is open. A blank can be several bytes long, so `here` keeps the
// offset from before next_code_point moves `pos`, and the token ends in front of the blank. The
// tokens are views into `s`.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < s.size()) {
    std::size_t here = pos;
    const bool blank = base::is_white_space(base::next_code_point(s, pos));
    if (blank && start != std::string_view::npos) {
      tokens.push_back(s.substr(start, here - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) tokens.push_back(s.substr(start));
  return tokens;
}

bool is_blank(std::string_view line) { return base::trim(line).empty(); }

// Holds the lines by reference, so the vector in parse_ops must outlive it.
struct Cursor {
  const std::vector<std::string_view>& lines;
  std::size_t next;  // index of the first line not yet consumed
};

ToolResult<HashlineOp> parse_put(const std::vector<std::string_view>& tokens, bool colon, std::string_view raw,
                                 Cursor& cur) {
  if (tokens.size() < 2) return parse_error("PUT requires a locator");
  auto loc = parse_locator(tokens[1]);
  if (!loc) return std::unexpected(loc.error());
  HashlineOp op{OpKind::Put, *loc, std::nullopt, {}, {}};
  if (tokens.size() >= 3) {
    auto reg = parse_register(tokens[2]);
    if (!reg) return std::unexpected(reg.error());
    op.reg = std::move(*reg);
  }
  if (tokens.size() >= 4) return parse_error(fmt::format("unexpected token in PUT header: {}", raw));

  if (colon && op.reg) return parse_error("a register paste takes no body rows; drop the trailing colon");
  if (colon) {
    // The body ends at the first line without a leading +, a blank one included, so an empty row
    // has to be written as a lone +. Only the first + is removed: `++x` gives the row `+x`.
    while (cur.next < cur.lines.size() && !cur.lines[cur.next].empty() && cur.lines[cur.next].front() == '+') {
      op.rows.emplace_back(cur.lines[cur.next].substr(1));
      ++cur.next;
    }
    if (op.rows.empty()) return parse_error("PUT with a colon requires at least one + body row; use CUT to delete");
    return op;
  }
  if (op.reg) return op;
  // Both paths from here fail. The look ahead past blank lines only picks the more helpful
  // message, so the cursor stays where it is.
  std::size_t look = cur.next;
  while (look < cur.lines.size() && is_blank(cur.lines[look])) ++look;
  if (look < cur.lines.size() && cur.lines[look].front() == '+')
    return parse_error(
        fmt::format("PUT header `{}` is missing a trailing `:` before + body rows; use `{}:`", raw, raw));
  return parse_error("PUT without a body must paste a register (`PUT <1 @name`)");
}

ToolResult<HashlineOp> parse_cut(const std::vector<std::string_view>& tokens, bool colon, std::string_view raw) {
  if (colon) return parse_error("CUT takes no body; drop the colon");
  if (tokens.size() < 2) return parse_error("CUT requires a locator");
  auto loc = parse_locator(tokens[1]);
  if (!loc) return std::unexpected(loc.error());
  HashlineOp op{OpKind::Cut, *loc, std::nullopt, {}, {}};
  if (tokens.size() >= 3) {
    auto reg = parse_register(tokens[2]);
    if (!reg) return std::unexpected(reg.error());
    op.reg = std::move(*reg);
  }
  if (tokens.size() >= 4) return parse_error(fmt::format("unexpected token in CUT header: {}", raw));
  return op;
}

ToolResult<HashlineOp> parse_mv(std::string_view header, bool colon) {
  if (colon) return parse_error("MV takes no body; drop the colon");
  // Cut from the header text and not from the tokens, so a path with spaces stays whole: `MV my
  // notes.txt` gives `my notes.txt`.
  std::string_view dest = base::trim_start(header);
  dest.remove_prefix(2);  // the keyword, already matched as the first token
  dest = base::trim(dest);
  if (dest.empty()) return parse_error("MV requires a dest path");
  // Removes one matching pair of quotes and keeps blanks inside it; the size test stops a lone
  // quote from serving as both ends. Quotes also allow a path that ends in a colon: in `MV "a:"`
  // the last character is the quote, so parse_header finds no colon.
  if (dest.size() >= 2 && (dest.front() == '"' || dest.front() == '\'') && dest.back() == dest.front()) {
    dest = dest.substr(1, dest.size() - 2);
    if (dest.empty()) return parse_error("MV dest is empty");
  }
  HashlineOp op;
  op.kind = OpKind::Mv;
  op.destination = std::string(dest);
  return op;
}

ToolResult<HashlineOp> parse_header(std::string_view raw, Cursor& cur) {
  // CRs go first, or a CRLF line would hide its colon. Blanks are trimmed after the colon is
  // removed, so `PUT 3.=5 :` and `PUT 3.=5:` read alike.
  std::string_view header = raw;
  while (!header.empty() && header.back() == '\r') header.remove_suffix(1);
  const bool colon = !header.empty() && header.back() == ':';
  if (colon) header.remove_suffix(1);
  header = base::trim_end(header);

  const std::vector<std::string_view> tokens = split_white_space(header);
  // Reached by a line with nothing but blanks before its colon; parse_ops has already skipped the
  // blank lines.
  if (tokens.empty()) return parse_error("empty operation header");
  const std::string_view keyword = tokens[0];
  if (keyword == "REM") {
    if (colon) return parse_error("REM takes no body; drop the colon");
    if (tokens.size() > 1) return parse_error("REM takes no arguments");
    // A default HashlineOp already has the kind Rem.
    return HashlineOp{};
  }
  if (keyword == "CUT") return parse_cut(tokens, colon, raw);
  if (keyword == "PUT") return parse_put(tokens, colon, raw, cur);
  if (keyword == "MV") return parse_mv(header, colon);
  return parse_error(fmt::format("unknown operation {}; expected PUT, CUT, REM, or MV", keyword));
}

}  // namespace

ToolResult<ParsedOps> parse_ops(std::string_view text) {
  if (text.size() > kMaxOpsBytes)
    return tool_error("INVALID_ARGUMENT", fmt::format("ops payload exceeds {} bytes", kMaxOpsBytes));

  std::vector<std::string_view> lines;
  // The lines are views into `text`, and a final LF adds no empty line after it.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }

  ParsedOps parsed;
  Cursor cur{lines, 0};
  if (!lines.empty()) {
    // Only the first line can be a view header; further down it would be parsed as an operation.
    if (auto header = parse_view_header(lines[0])) {
      // tag_of_digest writes upper-case hex, so a tag given as `a1b0` becomes `A1B0`. The cast
      // matters because toupper is undefined for negative char values.
      for (char& c : header->tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      parsed.header = std::move(*header);
      cur.next = 1;
    }
  }
  while (cur.next < lines.size()) {
    // Taken before the cursor moves: a 1-based number that also counts the view header and blank
    // lines.
    const std::size_t number = cur.next + 1;
    const std::string_view line = lines[cur.next++];
    if (is_blank(line)) continue;
    // parse_put consumes the rows of its own body, so a + row that arrives here belongs to no open
    // PUT, for instance because a blank line ended the body.
    if (line.front() == '+' || line.front() == '-')
      return parse_error(fmt::format("body or context row without a header at op line {}: {}", number, line));
    auto op = parse_header(line, cur);
    if (!op) return std::unexpected(op.error());
    parsed.ops.push_back(std::move(*op));
  }
  if (parsed.ops.empty()) return parse_error("ops is empty; supply at least one PUT, CUT, REM, or MV");
  if (parsed.ops.size() > kMaxOps)
    return tool_error("INVALID_ARGUMENT", fmt::format("ops exceeds {} operations", kMaxOps));
  return parsed;
}

// The order of the tests matters. `>$` must be caught before the other > forms, where `$` would
// fail as a number, and a leading > is tested before a trailing *, so that `>5*` becomes
// AfterBlock and not a failed Block. Forms with one number leave `last` at 0.
ToolResult<HashlineLocator> parse_locator(std::string_view token) {
  auto number = [](std::string_view t, LocatorKind kind) -> ToolResult<HashlineLocator> {
    auto n = parse_line_number(t);
    if (!n) return std::unexpected(n.error());
    return HashlineLocator{kind, *n, 0};
  };
  if (token == ">$") return HashlineLocator{LocatorKind::End, 0, 0};
  if (!token.empty() && token.front() == '<') return number(token.substr(1), LocatorKind::Before);
  if (!token.empty() && token.front() == '>') {
    if (token.size() > 1 && token.back() == '*')
      return number(token.substr(1, token.size() - 2), LocatorKind::AfterBlock);
    return number(token.substr(1), LocatorKind::After);
  }
  if (!token.empty() && token.back() == '*') return number(token.substr(0, token.size() - 1), LocatorKind::Block);
  const std::size_t sep = token.find(".=");
  if (sep == std::string_view::npos)
    return parse_error(fmt::format("invalid locator {}; expected N.=M, N*, <N, >N, >$, or >N*", token));
  auto first = parse_line_number(token.substr(0, sep));
  if (!first) return std::unexpected(first.error());
  auto last = parse_line_number(token.substr(sep + 2));
  if (!last) return std::unexpected(last.error());
  // Equal ends pass, so `4.=4` names one line. lower_range relies on first <= last when it counts
  // the lines.
  if (*last < *first) return tool_error("EDIT_RANGE_INVALID", fmt::format("reversed range {}.={}", *first, *last));
  return HashlineLocator{LocatorKind::Range, *first, *last};
}

ToolResult<std::uint32_t> parse_line_number(std::string_view token) {
  // Refuses 0 and leading zeros, and also the empty token that a bare `<` or `>` leaves.
  bool digits = !token.empty() && token.front() != '0';
  for (char c : token) digits = digits && c >= '0' && c <= '9';
  if (!digits) return parse_error(fmt::format("line number must be a positive integer, got {}", token));
  std::uint64_t value = 0;
  // Testing the limit at each digit keeps `value` within 32 bits before the next multiplication,
  // so the 64-bit sum cannot overflow however long the token is. 4294967295 passes and 4294967296
  // is refused.
  for (char c : token) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return parse_error(fmt::format("line number out of range: {}", token));
  }
  return static_cast<std::uint32_t>(value);
}

// Gives the name without its @: 1 to 32 ASCII letters, digits, - or _, with case kept.
ToolResult<std::string> parse_register(std::string_view token) {
  if (token.empty() || token.front() != '@')
    return parse_error(fmt::format("register must start with @, got {}", token));
  const std::string_view name = token.substr(1);
  bool valid = !name.empty() && name.size() <= 32;
  for (char c : name)
    valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_');
  if (!valid) return parse_error(fmt::format("invalid register name {}", token));
  return std::string(name);
}

}  // namespace host::tools::hashline::parse

#pragma once
// The line-addressed edit language: PUT, CUT, REM and MV headers with "+" body rows.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/hashline/tool_error.hpp"
#include "tools/hashline/view.hpp"

namespace host::tools::hashline {

inline constexpr std::size_t kMaxOpsBytes = 262144;
inline constexpr std::size_t kMaxOps = 200;

enum class LocatorKind { Range, Block, Before, After, End, AfterBlock };

struct HashlineLocator {
  LocatorKind kind = LocatorKind::Range;
  std::uint32_t first = 0;  // N (unused for End)
  std::uint32_t last = 0;   // M, ranges only
  bool operator==(const HashlineLocator&) const = default;
};

enum class OpKind { Put, Cut, Rem, Mv };

struct HashlineOp {
  OpKind kind = OpKind::Rem;
  HashlineLocator locator;           // PUT, CUT
  std::optional<std::string> reg;    // PUT (paste), CUT (capture); without "@"
  std::vector<std::string> rows;     // PUT
  std::string destination;           // MV
};

struct ParsedOps {
  std::vector<HashlineOp> ops;
  std::optional<ViewHeader> header;  // its tag upper-cased
};

}  // namespace host::tools::hashline

namespace host::tools::hashline::parse {

ToolResult<ParsedOps> parse_ops(std::string_view text);
ToolResult<HashlineLocator> parse_locator(std::string_view token);
ToolResult<std::uint32_t> parse_line_number(std::string_view token);
ToolResult<std::string> parse_register(std::string_view token);

}  // namespace host::tools::hashline::parse

#pragma once
// The "---" header of a markdown capability document: simple "key: value" lines, with
// folded or literal blocks joined into one line.
#include <map>
#include <string>
#include <string_view>

namespace host::agent_capabilities {

struct FrontMatter {
  std::map<std::string, std::string> fields;  // keys lower-cased
  std::string body;                           // trimmed
};

// The same with the body left in place: listings only look at it, and documents are large.
struct FrontMatterView {
  std::map<std::string, std::string> fields;
  std::string_view body;  // trimmed, within the text given
};

FrontMatter parse_front_matter(std::string_view text);
FrontMatterView scan_front_matter(std::string_view text);

}  // namespace host::agent_capabilities

/*
 * Brings project paths to one slash form and compares them without regard to case.
 */
#include "domain/agent_capabilities/project_path.hpp"

#include <algorithm>

#include "core/base/case.hpp"
#include "core/base/utf8.hpp"

namespace host::agent_capabilities {

std::string path_to_slash_string(std::string_view path) {
  std::string out(base::trim(path));
  // Backslashes go first so that the trailing-slash loop sees them: "C:\Work\" becomes "C:/Work".
  std::replace(out.begin(), out.end(), '\\', '/');
  while (out.size() > 1 && out.back() == '/' && out[out.size() - 2] != ':') out.pop_back();
  return out;
}

bool same_project_path(std::string_view a, std::string_view b) {
  // "C:\Work\" and "c:/work" are the same project.
  return base::lower_full(path_to_slash_string(a)) == base::lower_full(path_to_slash_string(b));
}

}  // namespace host::agent_capabilities

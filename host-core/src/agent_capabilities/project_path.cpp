/*
 * Trims a path and gives it forward slashes without closing ones: `C:\work\` becomes `C:/work`,
 * while `/` and `C:/` stay whole.
 */
#include "agent_capabilities/project_path.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace host::agent_capabilities {

std::string path_to_slash_string(std::string_view path) {
  std::string out(base::trim(path));
  std::replace(out.begin(), out.end(), '\\', '/');
  while (out.size() > 1 && out.back() == '/' && out[out.size() - 2] != ':') out.pop_back();
  return out;
}

}  // namespace host::agent_capabilities

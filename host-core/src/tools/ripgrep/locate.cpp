#include <cstdlib>

#include "tools/ripgrep/ripgrep.hpp"
#include "tools/shell/command_shells.hpp"

namespace host::tools {

std::optional<std::string> locate_ripgrep(fs::Filesystem& fs) {
  if (std::getenv("YORL_VODE_DISABLE_RG") != nullptr) return std::nullopt;
  if (const char* named = std::getenv("YORL_VODE_RG")) {
    // A named program that is missing switches rg off; the PATH is not tried instead.
    if (fs.stat(named).is_file) return std::string(named);
    return std::nullopt;
  }
  return shell::find_on_path(shell::real_shell_host(), "rg");
}

std::optional<GrepAnswer> find_ripgrep(fs::Filesystem& fs, const GrepSearchParams& params,
                                       std::stop_token call_end) {
  auto program = locate_ripgrep(fs);
  if (!program) return std::nullopt;
  return search_with_ripgrep(fs, *program, params, std::move(call_end));
}

}  // namespace host::tools

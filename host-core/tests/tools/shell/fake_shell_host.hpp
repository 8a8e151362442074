#pragma once
// A machine laid out in memory for the command-shell discovery: environment and files.
#include <map>
#include <set>
#include <string>

#include "tools/shell/command_shells.hpp"

namespace host::test {

struct FakeMachine {
  tools::shell::ShellHost::Rules rules = tools::shell::ShellHost::Rules::windows;
  std::map<std::string, std::string> env;
  std::set<std::string> files;        // existing files (posix: executable)
  std::set<std::string> plain_files;  // posix: files without an execute bit
  std::set<std::string> dirs;

  tools::shell::ShellHost host() const {
    return {rules,
            [this](std::string_view name) -> std::optional<std::string> {
              auto it = env.find(std::string(name));
              if (it == env.end()) return std::nullopt;
              return it->second;
            },
            [this](const std::string& path) {
              tools::shell::ShellHost::Entry e;
              e.is_dir = dirs.contains(path);
              e.exists = e.is_dir || files.contains(path) || plain_files.contains(path);
              e.executable = files.contains(path);
              return e;
            }};
  }
};

}  // namespace host::test

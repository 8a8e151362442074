#pragma once
// The command shells a Bash call can run in: their ids, how each is found on the machine,
// which one is used for a configured id, and the argument vector that runs one command.
// Nothing is cached: every listing and resolution probes the machine again.
// No lock, no state; it only reads the machine, never starts a shell itself.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/codec.hpp"
#include "tools/hashline/tool_error.hpp"

namespace host::tools::shell {

using ToolError = hashline::ToolError;

enum class Dialect { powershell, cmd, posix };
std::string_view dialect_name(Dialect d);

// What the discovery reads of the machine; tests hand in their own.
struct ShellHost {
  enum class Rules { windows, posix };
  Rules rules = Rules::posix;
  std::function<std::optional<std::string>(std::string_view name)> env;
  // Whether the path passes the platform's executable test (see is_executable_file).
  struct Entry {
    bool exists = false;
    bool is_dir = false;
    bool executable = false;  // posix: a regular file with an execute bit
  };
  std::function<Entry(const std::string& path)> probe;
};

// The running process's environment and file system, with the posix rules.
const ShellHost& real_shell_host();

struct CommandShellChoice {
  std::string id;
  std::string label;
  std::string dialect;
  bool available = false;
  bool is_default = false;
  bool operator==(const CommandShellChoice&) const = default;
};

struct CommandShellSelection {
  std::string configured_id;
  std::vector<CommandShellChoice> choices;
  std::optional<CommandShellChoice> effective;
  bool fallback = false;
};

inline constexpr std::string_view kDefaultShellId = "windows-powershell";
inline constexpr std::string_view kNoShellMessage =
    "No usable command shell was found. Install or enable a supported shell and try again.";

bool is_known_shell_id(std::string_view id);
// The dialect of a known id.
std::optional<Dialect> shell_dialect(std::string_view id);

bool is_executable_file(const ShellHost& host, const std::string& path);
std::optional<std::string> find_on_path(const ShellHost& host, std::string_view name);

// The executable of a shell id, or the message of why there is none.
std::expected<std::string, std::string> resolve_command_shell(const ShellHost& host, std::string_view id);
std::expected<std::string, std::string> find_git_bash(const ShellHost& host);

CommandShellSelection list_command_shells(const ShellHost& host, std::optional<std::string_view> configured);
// The ids of the offered choices, in their order (the settings check of old databases).
std::vector<std::string> command_shell_choice_ids(const ShellHost& host);

nlohmann::json serialize_shell_selection(const CommandShellSelection& selection);

std::string to_dialect_path(Dialect dialect, std::string_view path);
std::optional<std::string> render_path_for_shell(std::string_view id, const std::optional<std::string>& path);

struct ShellInvocation {
  std::string program;
  std::vector<std::string> args;
};
std::expected<ShellInvocation, std::string> build_shell_invocation(std::string_view id, std::string program,
                                                                   std::string_view command);

ToolError map_shell_not_found(std::string message);
ToolError map_command_line_error(std::string message);

}  // namespace host::tools::shell

namespace host::records {

template <>
struct RecordTraits<tools::shell::CommandShellChoice> {
  using R = tools::shell::CommandShellChoice;
  static constexpr std::string_view name = "CommandShellChoice";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("label", &R::label),
      required("dialect", &R::dialect),
      required("available", &R::available),
      required("isDefault", &R::is_default),
  };
};

template <>
struct RecordTraits<tools::shell::CommandShellSelection> {
  using R = tools::shell::CommandShellSelection;
  static constexpr std::string_view name = "CommandShellSelection";
  static inline const auto fields = std::tuple{
      required("configuredId", &R::configured_id),
      required("choices", &R::choices),
      nullable("effective", &R::effective),
      required("fallback", &R::fallback),
  };
};

}  // namespace host::records

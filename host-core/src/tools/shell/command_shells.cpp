#include "tools/shell/command_shells.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdlib>

#include "core/base/case.hpp"
#include "core/base/utf8.hpp"

namespace host::tools::shell {
namespace {

struct ShellKind {
  std::string_view id;
  std::string_view label;  // empty: not offered as a choice
  Dialect dialect;
};

// The offered choices first, in their fixed order (also the order of preference).
constexpr std::array<ShellKind, 5> kShells{{
    {"windows-powershell", "Windows PowerShell", Dialect::powershell},
    {"windows-pwsh", "PowerShell 7", Dialect::powershell},
    {"cmd", "Command Prompt", Dialect::cmd},
    {"git-bash", "Git Bash", Dialect::posix},
    {"bash", "", Dialect::posix},
}};
constexpr std::size_t kChoiceCount = 4;

constexpr std::string_view kPwshNotFound =
    "PowerShell 7 (pwsh.exe) was not found. Install PowerShell 7, or add its install directory to PATH. Searched "
    "%ProgramFiles%\\PowerShell\\7\\pwsh.exe, then pwsh.exe on PATH.";

constexpr std::string_view kPowerShellPrefix =
    "$OutputEncoding = New-Object System.Text.UTF8Encoding($false); [Console]::OutputEncoding = $OutputEncoding; "
    "$ErrorActionPreference = 'Continue'; $ProgressPreference = 'SilentlyContinue'; $global:LASTEXITCODE = 0; "
    "$script:kivPowerShellError = $false; & { ";
constexpr std::string_view kPowerShellSuffix =
    " } 2>&1 | ForEach-Object { if ($_ -is [System.Management.Automation.ErrorRecord]) { "
    "$script:kivPowerShellError = $true; [Console]::Error.WriteLine($_.Exception.Message) } else { "
    "[Console]::Out.WriteLine([string]$_) } }; $kivNativeExitCode = $LASTEXITCODE; if ($script:kivPowerShellError) "
    "{ exit 1 }; exit $kivNativeExitCode";

constexpr std::size_t kMaxCommandLine = 32767;

bool windows(const ShellHost& host) { return host.rules == ShellHost::Rules::windows; }

bool is_separator(const ShellHost& host, char c) { return c == '/' || (windows(host) && c == '\\'); }

std::string join(const ShellHost& host, std::string base, std::string_view name) {
  if (!base.empty() && !is_separator(host, base.back())) base += windows(host) ? '\\' : '/';
  base += name;
  return base;
}

std::string join_all(const ShellHost& host, std::string base, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) base = join(host, std::move(base), p);
  return base;
}

bool has_exe_extension(std::string_view path) {
  const auto slash = path.find_last_of("\\/");
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && base::ascii_iequal(name.substr(dot + 1), "exe");
}

// PATH entries: ":" separated on posix; on Windows ";" separated where a double-quoted
// stretch may hold ";" and the quotes are removed.
std::vector<std::string> split_path_list(const ShellHost& host, std::string_view list) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : list) {
    if (windows(host) && c == '"') {
      quoted = !quoted;
    } else if (c == (windows(host) ? ';' : ':') && !quoted) {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(std::move(cur));
  std::erase_if(out, [](const std::string& e) { return e.empty(); });
  return out;
}

std::vector<std::string> path_entries(const ShellHost& host) {
  auto path = host.env("PATH");
  if (!path) return {};
  return split_path_list(host, *path);
}

// A Windows system folder ("system32" in any case) anywhere in the path.
bool in_system32(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    if (base::ascii_iequal(path.substr(start, end - start), "system32")) return true;
    start = end + 1;
  }
  return false;
}

const ShellKind* find_kind(std::string_view id) {
  for (const auto& k : kShells)
    if (k.id == id) return &k;
  return nullptr;
}

std::expected<std::string, std::string> first_executable(const ShellHost& host,
                                                         const std::vector<std::string>& candidates,
                                                         std::string_view not_found) {
  for (const auto& c : candidates)
    if (is_executable_file(host, c)) return c;
  return std::unexpected(std::string(not_found));
}

void push_joined(const ShellHost& host, std::vector<std::string>& out, std::string_view var,
                 std::initializer_list<std::string_view> parts) {
  if (auto v = host.env(var)) out.push_back(join_all(host, *v, parts));
}

void push_on_path(const ShellHost& host, std::vector<std::string>& out, std::string_view name) {
  if (auto hit = find_on_path(host, name)) out.push_back(*hit);
}

// The UTF-16 length of a text, ill-formed bytes counted as one U+FFFD each.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) units += base::next_code_point(text, pos) > 0xFFFF ? 2 : 1;
  return units;
}

}  // namespace

std::string_view dialect_name(Dialect d) {
  switch (d) {
    case Dialect::powershell: return "powershell";
    case Dialect::cmd: return "cmd";
    case Dialect::posix: return "posix";
  }
  return "posix";
}

const ShellHost& real_shell_host() {
  static const ShellHost host{
      ShellHost::Rules::posix,
      [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
      },
      [](const std::string& path) {
        ShellHost::Entry e;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return e;
        e.exists = true;
        e.is_dir = S_ISDIR(st.st_mode);
        e.executable = S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
        return e;
      }};
  return host;
}

bool is_known_shell_id(std::string_view id) { return find_kind(id) != nullptr; }

std::optional<Dialect> shell_dialect(std::string_view id) {
  if (const auto* k = find_kind(id)) return k->dialect;
  return std::nullopt;
}

bool is_executable_file(const ShellHost& host, const std::string& path) {
  if (path.empty()) return false;
  const auto entry = host.probe(path);
  if (!windows(host)) return entry.executable;
  return has_exe_extension(path) && entry.exists && !entry.is_dir;
}

std::optional<std::string> find_on_path(const ShellHost& host, std::string_view name) {
  std::string file(name);
  if (windows(host) && !has_exe_extension(file)) file += ".exe";
  for (const auto& entry : path_entries(host)) {
    auto candidate = join(host, entry, file);
    if (is_executable_file(host, candidate)) return candidate;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> find_git_bash(const ShellHost& host) {
  if (auto over = host.env("YORL_VODE_BASH")) {
    if (is_executable_file(host, *over)) return *over;
    return std::unexpected("YORL_VODE_BASH points to '" + base::path_text(*over) + "', which is not an executable file");
  }
  std::vector<std::string> candidates;
  if (windows(host)) {
    if (auto git = find_on_path(host, "git.exe")) {
      // The installation root is one level above the folder that holds git.exe.
      const auto folder_end = git->find_last_of("\\/");
      const auto folder = folder_end == std::string::npos ? std::string() : git->substr(0, folder_end);
      const auto root_end = folder.find_last_of("\\/");
      if (root_end != std::string::npos) {
        const auto root = folder.substr(0, root_end == 0 ? 1 : root_end);
        candidates.push_back(join_all(host, root, {"bin", "bash.exe"}));
        candidates.push_back(join_all(host, root, {"usr", "bin", "bash.exe"}));
      }
    }
    push_joined(host, candidates, "ProgramFiles", {"Git", "bin", "bash.exe"});
    push_joined(host, candidates, "ProgramFiles(x86)", {"Git", "bin", "bash.exe"});
    push_joined(host, candidates, "LocalAppData", {"Programs", "Git", "bin", "bash.exe"});
  }
  for (const auto& entry : path_entries(host)) {
    auto candidate = join(host, entry, windows(host) ? "bash.exe" : "bash");
    if (windows(host) && in_system32(candidate)) continue;
    candidates.push_back(std::move(candidate));
  }
  return first_executable(host, candidates, kNoShellMessage);
}

std::expected<std::string, std::string> resolve_command_shell(const ShellHost& host, std::string_view id) {
  const std::string cmd_missing = "Command Prompt (cmd.exe) was not found";
  const std::string ps_missing = "Windows PowerShell (powershell.exe) was not found";
  std::vector<std::string> candidates;
  if (id == "cmd") {
    if (!windows(host)) return std::unexpected(cmd_missing);
    if (auto spec = host.env("ComSpec")) candidates.push_back(*spec);
    push_joined(host, candidates, "SystemRoot", {"System32", "cmd.exe"});
    push_on_path(host, candidates, "cmd.exe");
    return first_executable(host, candidates, cmd_missing);
  }
  if (id == "windows-powershell") {
    if (!windows(host)) return std::unexpected(ps_missing);
    push_joined(host, candidates, "SystemRoot", {"System32", "WindowsPowerShell", "v1.0", "powershell.exe"});
    push_on_path(host, candidates, "powershell.exe");
    return first_executable(host, candidates, ps_missing);
  }
  if (id == "windows-pwsh") {
    if (!windows(host)) return std::unexpected(std::string(kPwshNotFound));
    push_joined(host, candidates, "ProgramFiles", {"PowerShell", "7", "pwsh.exe"});
    push_joined(host, candidates, "ProgramW6432", {"PowerShell", "7", "pwsh.exe"});
    push_on_path(host, candidates, "pwsh.exe");
    return first_executable(host, candidates, kPwshNotFound);
  }
  if (id == "git-bash") return find_git_bash(host);
  if (id == "bash") return std::unexpected("command shell '" + std::string(id) + "' is not available on Windows");
  return std::unexpected("unknown command shell id '" + std::string(id) + "'");
}

CommandShellSelection list_command_shells(const ShellHost& host, std::optional<std::string_view> configured) {
  CommandShellSelection out;
  out.configured_id = configured && is_known_shell_id(*configured) ? std::string(*configured)
                                                                   : std::string(kDefaultShellId);
  for (std::size_t i = 0; i < kChoiceCount; ++i) {
    const auto& k = kShells[i];
    out.choices.push_back({std::string(k.id), std::string(k.label), std::string(dialect_name(k.dialect)),
                           resolve_command_shell(host, k.id).has_value(), k.id == kDefaultShellId});
  }
  for (const auto& c : out.choices)
    if (c.available && c.id == out.configured_id) out.effective = c;
  if (!out.effective) {
    for (const auto& c : out.choices)
      if (c.available) {
        out.effective = c;
        break;
      }
  }
  out.fallback = out.effective && out.effective->id != out.configured_id;
  return out;
}

std::vector<std::string> command_shell_choice_ids(const ShellHost& host) {
  std::vector<std::string> ids;
  for (auto& c : list_command_shells(host, std::nullopt).choices) ids.push_back(std::move(c.id));
  return ids;
}

nlohmann::json serialize_shell_selection(const CommandShellSelection& selection) {
  return records::encode(selection);
}

std::string to_dialect_path(Dialect dialect, std::string_view path) {
  if (dialect != Dialect::posix) return std::string(path);
  std::string out = base::path_text(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::optional<std::string> render_path_for_shell(std::string_view id, const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  const auto dialect = shell_dialect(id);
  if (!dialect) return *path;
  return to_dialect_path(*dialect, *path);
}

std::expected<ShellInvocation, std::string> build_shell_invocation(std::string_view id, std::string program,
                                                                   std::string_view command) {
  if (command.find('\0') != std::string_view::npos) return std::unexpected("command contains an embedded NUL");
  ShellInvocation inv{std::move(program), {}};
  if (id == "cmd") {
    inv.args = {"/D", "/Q", "/V:OFF", "/S", "/C", "chcp 65001>nul && " + std::string(command)};
  } else if (id == "windows-powershell" || id == "windows-pwsh") {
    std::string script(kPowerShellPrefix);
    script += command;
    script += kPowerShellSuffix;
    inv.args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-InputFormat", "Text", "-OutputFormat", "Text",
                "-Command", std::move(script)};
  } else if (id == "git-bash") {
    inv.args = {"--noprofile", "--norc", "-c", std::string(command)};
  } else {
    return std::unexpected("command shell '" + std::string(id) + "' is not available on Windows");
  }
  std::size_t total = utf16_units(inv.program) + inv.args.size();
  for (const auto& a : inv.args) total += utf16_units(a);
  if (total > kMaxCommandLine) {
    return std::unexpected("command line is too long for Windows (" + std::to_string(total) +
                           " UTF-16 code units; maximum is " + std::to_string(kMaxCommandLine) + ")");
  }
  return inv;
}

ToolError map_shell_not_found(std::string message) { return ToolError{"SHELL_NOT_FOUND", std::move(message)}; }

ToolError map_command_line_error(std::string message) {
  const bool argument = message.find("NUL") != std::string::npos || message.find("too long") != std::string::npos;
  return ToolError{argument ? "INVALID_ARGUMENT" : "SHELL_NOT_FOUND", std::move(message)};
}

}  // namespace host::tools::shell

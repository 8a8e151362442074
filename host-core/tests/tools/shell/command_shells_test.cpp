/*
 * Tests how a shell id becomes a program to run: finding its executable, listing the choices,
 * writing paths in its dialect and building its command line. A FakeMachine supplies the
 * environment and the files, so Windows and POSIX rules can both be tried on one system. Lookups
 * give a value or an error text, and that text matters beyond display, since
 * map_command_line_error picks the error code from it.
 */
#include <gtest/gtest.h>

#include "fake_shell_host.hpp"
#include "tools/shell/command_shells.hpp"

namespace host::tools::shell {
namespace {

using test::FakeMachine;

TEST(ResolveWindows, CandidatesInTheirOrder) {
  FakeMachine m;
  // The PATH holds C:\a, an empty entry, C:\b;c and C:\d. The last two both have a pwsh.exe, so
  // the result also shows that the earlier entry wins. The ComSpec file does exist, so its
  // extension alone rules it out.
  m.env = {{"ComSpec", "C:\\tools\\cmd.bat"}, {"SystemRoot", "C:\\Windows"}, {"PATH", "C:\\a;;\"C:\\b;c\";C:\\d"}};
  m.files = {"C:\\tools\\cmd.bat", "C:\\Windows\\System32\\cmd.exe", "C:\\b;c\\pwsh.exe", "C:\\d\\pwsh.exe"};
  const auto host = m.host();
  // A ComSpec without the exe extension is skipped; the system folder is next.
  EXPECT_EQ(resolve_command_shell(host, "cmd").value(), "C:\\Windows\\System32\\cmd.exe");
  // A quoted PATH entry may hold ";"; the empty entry is never joined.
  EXPECT_EQ(resolve_command_shell(host, "windows-pwsh").value(), "C:\\b;c\\pwsh.exe");
  EXPECT_EQ(resolve_command_shell(host, "windows-powershell").error(),
            "Windows PowerShell (powershell.exe) was not found");
  // "bash" is a known id that Windows refuses, while "zsh" is not known at all; the two get
  // different errors.
  EXPECT_EQ(resolve_command_shell(host, "bash").error(), "command shell 'bash' is not available on Windows");
  EXPECT_EQ(resolve_command_shell(host, "zsh").error(), "unknown command shell id 'zsh'");
}

// Each erase removes the current winner and so uncovers the next place in the search order.
TEST(ResolveWindows, GitBashSearch) {
  FakeMachine m;
  m.env = {{"PATH", "C:\\Windows\\System32;C:\\Git\\cmd;C:\\later"}, {"ProgramFiles", "C:\\PF"}};
  m.files = {"C:\\Git\\cmd\\git.exe", "C:\\Git\\usr\\bin\\bash.exe", "C:\\PF\\Git\\bin\\bash.exe",
             "C:\\Windows\\System32\\bash.exe", "C:\\later\\bash.exe"};
  // The git.exe in C:\Git\cmd leads to the folder above it, and bash is looked for inside that
  // installation. It beats both ProgramFiles and the bash.exe in System32, though System32 comes
  // first on PATH.
  EXPECT_EQ(find_git_bash(m.host()).value(), "C:\\Git\\usr\\bin\\bash.exe");
  m.files.erase("C:\\Git\\usr\\bin\\bash.exe");
  // git.exe is still on PATH, but its installation has no bash left, so the search moves on to
  // ProgramFiles instead of failing.
  EXPECT_EQ(find_git_bash(m.host()).value(), "C:\\PF\\Git\\bin\\bash.exe");
  m.files.erase("C:\\PF\\Git\\bin\\bash.exe");
  // The system folder's bash.exe is never taken; a later PATH entry is.
  EXPECT_EQ(find_git_bash(m.host()).value(), "C:\\later\\bash.exe");
  m.files.erase("C:\\later\\bash.exe");
  EXPECT_EQ(find_git_bash(m.host()).error(), kNoShellMessage);
  // The override is the only candidate, even when Git is installed.
  m.files.insert("C:\\PF\\Git\\bin\\bash.exe");
  m.env["YORL_VODE_BASH"] = "";
  EXPECT_EQ(find_git_bash(m.host()).error(), "YORL_VODE_BASH points to '', which is not an executable file");
}

// On POSIX the id "git-bash" stands for the bash on PATH.
TEST(ResolvePosix, BashFromOverrideOrPath) {
  FakeMachine m;
  m.rules = ShellHost::Rules::posix;
  // The search must pass a directory named bash in /nope, the empty entry and a bash in /plain
  // that can't be executed before it reaches /usr/bin/bash.
  m.env = {{"PATH", "/nope::/plain:/usr/bin"}};
  m.plain_files = {"/plain/bash"};
  m.files = {"/usr/bin/bash", "/opt/bash"};
  m.dirs = {"/nope/bash"};
  const auto host = m.host();
  EXPECT_EQ(resolve_command_shell(host, "git-bash").value(), "/usr/bin/bash");
  EXPECT_EQ(resolve_command_shell(host, "cmd").error(), "Command Prompt (cmd.exe) was not found");
  EXPECT_EQ(resolve_command_shell(host, "windows-powershell").error(),
            "Windows PowerShell (powershell.exe) was not found");
  EXPECT_TRUE(resolve_command_shell(host, "windows-pwsh").error().starts_with("PowerShell 7 (pwsh.exe) was not found."));
  m.env["YORL_VODE_BASH"] = "/opt/bash";
  EXPECT_EQ(resolve_command_shell(m.host(), "git-bash").value(), "/opt/bash");
  // An override that can't be executed is an error, even though /usr/bin/bash would have been
  // found without it.
  m.env["YORL_VODE_BASH"] = "/plain/bash";
  EXPECT_EQ(resolve_command_shell(m.host(), "git-bash").error(),
            "YORL_VODE_BASH points to '/plain/bash', which is not an executable file");
}

// One row of the listing table: configured and installed are the input, and the last three fields
// are what list_command_shells should give. An empty effective means no shell can be used.
struct ListCase {
  const char* name;
  std::optional<std::string> configured;
  std::set<std::string> installed;
  std::string configured_id;
  std::optional<std::string> effective;
  bool fallback;
};

class Listing : public ::testing::TestWithParam<ListCase> {};

TEST_P(Listing, Selects) {
  const auto& c = GetParam();
  FakeMachine m;
  m.env = {{"SystemRoot", "C:\\W"}, {"ProgramFiles", "C:\\PF"}};
  const std::map<std::string, std::string> where = {
      {"cmd", "C:\\W\\System32\\cmd.exe"},
      {"windows-powershell", "C:\\W\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"windows-pwsh", "C:\\PF\\PowerShell\\7\\pwsh.exe"},
      {"git-bash", "C:\\PF\\Git\\bin\\bash.exe"}};
  // The ids in installed must be keys of where, since at() throws for others.
  for (const auto& id : c.installed) m.files.insert(where.at(id));
  const auto sel = list_command_shells(m.host(), c.configured);
  EXPECT_EQ(sel.configured_id, c.configured_id);
  // All four shells are listed whether installed or not; only their availability differs.
  ASSERT_EQ(sel.choices.size(), 4u);
  // Reducing effective to an optional id lets one comparison cover both a wrong shell and an
  // unexpected presence or absence.
  EXPECT_EQ(sel.effective ? std::optional(sel.effective->id) : std::nullopt, c.effective);
  EXPECT_EQ(sel.fallback, c.fallback);
}

// An unknown id is replaced by the default before the lookup, so it is no fallback. "bash" is kept
// as configured but matches none of the four choices, and cmd wins over git-bash because it stands
// earlier in the list. With nothing installed, fallback stays false: it tells that another shell
// was taken, not that the configured one is missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, Listing,
    ::testing::Values(ListCase{"UnknownIdIsTheDefault", "zsh", {"windows-powershell"}, "windows-powershell",
                               "windows-powershell", false},
                      ListCase{"MissingShellFallsBack", "cmd", {"windows-powershell"}, "cmd", "windows-powershell", true},
                      ListCase{"BashNeverMatches", "bash", {"git-bash", "cmd"}, "bash", "cmd", true},
                      ListCase{"NoneInstalled", std::nullopt, {}, "windows-powershell", std::nullopt, false},
                      ListCase{"ConfiguredAvailable", "git-bash", {"cmd", "git-bash"}, "git-bash", "git-bash", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing is configured and only bash exists, so the default is unavailable and git-bash takes
// over with fallback true. The whole dump is compared, with its keys in the sorted order
// nlohmann::json gives them, so a new field must be added here too.
TEST(Listing, JsonForm) {
  FakeMachine m;
  m.rules = ShellHost::Rules::posix;
  m.env = {{"PATH", "/bin"}};
  m.files = {"/bin/bash"};
  const auto json = serialize_shell_selection(list_command_shells(m.host(), std::nullopt));
  EXPECT_EQ(json.dump(),
            R"({"choices":[{"available":false,"dialect":"powershell","id":"windows-powershell","isDefault":true,)"
            R"("label":"Windows PowerShell"},{"available":false,"dialect":"powershell","id":"windows-pwsh",)"
            R"("isDefault":false,"label":"PowerShell 7"},{"available":false,"dialect":"cmd","id":"cmd",)"
            R"("isDefault":false,"label":"Command Prompt"},{"available":true,"dialect":"posix","id":"git-bash",)"
            R"("isDefault":false,"label":"Git Bash"}],"configuredId":"windows-powershell","effective":)"
            R"({"available":true,"dialect":"posix","id":"git-bash","isDefault":false,"label":"Git Bash"},)"
            R"("fallback":true})");
  m.files.clear();
  EXPECT_TRUE(serialize_shell_selection(list_command_shells(m.host(), std::nullopt))["effective"].is_null());
  // The ids don't depend on what is installed: the files were just cleared and all four remain, in
  // the order of the choices.
  EXPECT_EQ(command_shell_choice_ids(m.host()),
            (std::vector<std::string>{"windows-powershell", "windows-pwsh", "cmd", "git-bash"}));
}

TEST(Paths, DialectRendering) {
  // Only the separators change; the space is neither quoted nor escaped, so that is left to
  // whoever puts the path into a command.
  EXPECT_EQ(render_path_for_shell("git-bash", "C:\\Users\\a b\\scratch"), "C:/Users/a b/scratch");
  EXPECT_EQ(render_path_for_shell("cmd", "C:\\s\\t"), "C:\\s\\t");
  // An id that isn't known leaves the path as it is and raises no error.
  EXPECT_EQ(render_path_for_shell("zsh", "C:\\s"), "C:\\s");
  EXPECT_EQ(render_path_for_shell("git-bash", std::nullopt), std::nullopt);
}

TEST(Invocation, ArgumentsByShell) {
  auto bash = build_shell_invocation("git-bash", "/bin/bash", "echo hi");
  ASSERT_TRUE(bash);
  EXPECT_EQ(bash->program, "/bin/bash");
  // The two flags keep bash from reading its startup files, so a user's profile can't change how
  // the command runs.
  EXPECT_EQ(bash->args, (std::vector<std::string>{"--noprofile", "--norc", "-c", "echo hi"}));
  auto cmd = build_shell_invocation("cmd", "c.exe", "dir");
  // Code page 65001 is UTF-8. The switch runs first, with its message sent to nul so that it
  // doesn't mix with the command's output.
  EXPECT_EQ(cmd->args.back(), "chcp 65001>nul && dir");
  EXPECT_EQ(cmd->args.size(), 6u);
  auto ps = build_shell_invocation("windows-pwsh", "p.exe", "ls");
  EXPECT_EQ(ps->args.size(), 9u);
  // 2>&1 merges errors into the pipeline, where each item is sorted again by type: error records
  // go to stderr and set a flag, the rest goes to stdout. The flag makes the exit code 1 even when
  // the last native program ended with 0; otherwise that program's code is passed on.
  EXPECT_TRUE(ps->args.back().ends_with("& { ls } 2>&1 | ForEach-Object { if ($_ -is [System.Management.Automation.ErrorRecord]) { $script:kivPowerShellError = $true; [Console]::Error.WriteLine($_.Exception.Message) } else { [Console]::Out.WriteLine([string]$_) } }; $kivNativeExitCode = $LASTEXITCODE; if ($script:kivPowerShellError) { exit 1 }; exit $kivNativeExitCode"));
  EXPECT_EQ(build_shell_invocation("bash", "/bin/bash", "x").error(), "command shell 'bash' is not available on Windows");
  // The NUL test comes first, whatever the shell.
  EXPECT_EQ(build_shell_invocation("zsh", "z", std::string("a\0b", 3)).error(), "command contains an embedded NUL");
}

TEST(Invocation, CommandLineLimit) {
  // "p" + 4 separators + "--noprofile" (11) + "--norc" (6) + "-c" (2) = 24 units before the command.
  const std::string fits(32767 - 24, 'x');
  // 24 + 32743 = 32767 units, so a line of exactly the maximum length is accepted.
  EXPECT_TRUE(build_shell_invocation("git-bash", "p", fits));
  auto over = build_shell_invocation("git-bash", "p", fits + "x");
  EXPECT_EQ(over.error(), "command line is too long for Windows (32768 UTF-16 code units; maximum is 32767)");
  // A character above U+FFFF counts two units.
  auto wide = build_shell_invocation("git-bash", "p", std::string(32767 - 25, 'x') + "\xF0\x9F\x98\x80");
  EXPECT_EQ(wide.error(), "command line is too long for Windows (32768 UTF-16 code units; maximum is 32767)");
  // The code is chosen from the message alone, so rewording either error can change the code a
  // caller gets.
  EXPECT_EQ(map_command_line_error(over.error()).code, "INVALID_ARGUMENT");
  EXPECT_EQ(map_command_line_error("command shell 'bash' is not available on Windows").code, "SHELL_NOT_FOUND");
}

}  // namespace
}  // namespace host::tools::shell

// The built host in runner mode, fed frames on its standard input.
#include <gtest/gtest.h>

#include "blackbox/host_process.hpp"
#include "tools/shell/runner_config.hpp"

namespace host::tools::shell {
namespace {

using test::HostOptions;
using test::HostProcess;

struct Ran {
  int exit_code;
  std::string out;
  std::string err;
};

// Standard input stays open as the host keeps its control pipe (closing it ends the run),
// unless the case needs its end.
Ran run_runner(std::string_view input, bool hold_input = true) {
  HostProcess runner(HostOptions{{}, {"--internal-tool-runner"}, "/"});
  runner.write_raw(input);
  if (!hold_input) runner.close_stdin();
  std::string out;
  while (auto line = runner.read_line(std::chrono::seconds(10))) out += *line + "\n";
  const int code = runner.wait();
  runner.close_stdin();
  return {code, out, runner.stderr_text()};
}

std::string frame_of(const ToolRunnerStartConfig& config) { return encode_runner_config_frame(config).value(); }

std::string header(std::uint32_t n) {
  return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                     static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
}

TEST(RunnerChild, RunsTheShellAndPassesItsExitCode) {
  const auto ran = run_runner(frame_of({"/bin/sh", {"-c", "echo hi; exit 7"}, "/", std::nullopt, std::nullopt}));
  EXPECT_EQ(ran.exit_code, 7);
  EXPECT_EQ(ran.out, "hi\n");
  EXPECT_EQ(ran.err, "");
}

TEST(RunnerChild, FrameFailures) {
  struct Case {
    std::string input;
    std::string err;
  } cases[] = {
      {std::string(4, '\0'), "shell runner config length is invalid"},
      {header(65537) + "{}", "shell runner config length is invalid"},
      {"\x01\x00", "failed to read shell runner config length: early eof"},
      {header(100) + std::string(40, ' '), "failed to read shell runner config payload: early eof"},
      {header(2) + "[]", "invalid shell runner config JSON: invalid length 0, expected struct ToolRunnerStartConfig with 5 elements at line 1 column 2"},
      {header(58) + R"({"program":"","args":[],"workspace":"/","scratchDir":null})",
       "runner config has an invalid shell program"},
  };
  for (const auto& c : cases) {
    const auto ran = run_runner(c.input, false);
    EXPECT_EQ(ran.exit_code, 1) << c.err;
    EXPECT_EQ(ran.err, "internal tool runner failed: " + c.err + "\n");
    EXPECT_EQ(ran.out, "");
  }
}

TEST(RunnerChild, MissingProgramIsTriedOnce) {
  const auto ran = run_runner(frame_of({"/no/such/shell", {}, "/", std::nullopt, std::nullopt}));
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_EQ(ran.err,
            "internal tool runner failed: TOOL_FAILED: shell runner spawn failed: No such file or directory (os error 2)\n");
}

TEST(RunnerChild, EnvironmentWorkingFolderAndStandardInput) {
  // Bytes after the frame stay unread; the shell's standard input is the null device.
  const auto ran = run_runner(
      frame_of({"/bin/sh", {"-c", "printf '%s|%s|%s|' \"$KIV_SCRATCH_DIR\" \"$PATH\" \"$(/bin/pwd)\"; /bin/cat; echo"},
                "/tmp", "/s/t", ""}) +
      "not for the shell");
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_EQ(ran.out, "/s/t||/tmp|\n");
  const auto inherited =
      run_runner(frame_of({"/bin/sh", {"-c", "printf '%s' \"${KIV_SCRATCH_DIR-unset}\"; echo"}, "/", std::nullopt, std::nullopt}));
  EXPECT_EQ(inherited.out, "unset\n");
}

TEST(RunnerChild, SignalledShellGives128PlusSignal) {
  const auto ran = run_runner(frame_of({"/bin/sh", {"-c", "kill -9 $$"}, "/", std::nullopt, std::nullopt}));
  EXPECT_EQ(ran.exit_code, 137);
  EXPECT_EQ(ran.err, "");
}

TEST(RunnerChild, MissingWorkspaceFailsTheStart) {
  const auto ran = run_runner(frame_of({"/bin/sh", {"-c", "true"}, "/no/such/dir", std::nullopt, std::nullopt}));
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_TRUE(ran.err.starts_with("internal tool runner failed: TOOL_FAILED: shell runner spawn failed: ")) << ran.err;
}

}  // namespace
}  // namespace host::tools::shell

#include <gtest/gtest.h>

#include <cerrno>

#include "tools/shell/runner_config.hpp"

namespace host::tools::shell {
namespace {

std::string with_header(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string f{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
                static_cast<char>(n >> 24)};
  return f + std::string(payload);
}

TEST(RunnerFrame, EncodesInDeclarationOrderAndRoundTrips) {
  ToolRunnerStartConfig c{"/bin/bash", {"-c", "echo hi", ""}, "/w", "/s", std::nullopt};
  auto frame = encode_runner_config_frame(c).value();
  EXPECT_EQ(frame.substr(4),
            R"({"program":"/bin/bash","args":["-c","echo hi",""],"workspace":"/w","scratchDir":"/s","envPath":null})");
  EXPECT_EQ(frame_length(frame), frame.size() - 4);
  auto back = decode_runner_config_frame(frame).value();
  EXPECT_EQ(back.args, c.args);
  EXPECT_EQ(back.scratch_dir, c.scratch_dir);
  EXPECT_FALSE(back.env_path);
}

TEST(RunnerFrame, SizeLimits) {
  // {"program":"…","args":[],"workspace":"/","scratchDir":null,"envPath":null} around the program.
  const std::size_t overhead = encode_runner_config_frame({"p", {}, "/", std::nullopt, std::nullopt})->size() - 4 - 1;
  ToolRunnerStartConfig fits{std::string(65536 - overhead, 'p'), {}, "/", std::nullopt, std::nullopt};
  auto frame = encode_runner_config_frame(fits);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 65540u);
  EXPECT_TRUE(decode_runner_config_frame(*frame));
  fits.program += 'p';
  EXPECT_EQ(encode_runner_config_frame(fits).error(), "shell runner config is too large");
}

TEST(RunnerFrame, DecodeFailures) {
  struct Case {
    std::string frame;
    std::string error;
  } cases[] = {
      {"abc", "shell runner config frame is truncated"},
      {std::string(4, '\0'), "shell runner config length is invalid"},
      {std::string("\x01\x00\x01\x00", 4), "shell runner config length is invalid"},
      {std::string("\x0a\x00\x00\x00", 4) + std::string(9, ' '), "shell runner config frame length does not match its payload"},
      {with_header(R"({"program":"p","args":[],"workspace":"/","x":1})"), "invalid shell runner config JSON: "},
      {with_header(R"({"program":"p","program":"q","args":[],"workspace":"/"})"), "invalid shell runner config JSON: "},
      {with_header(R"(["p",["a","b"],"/",null])"), "invalid shell runner config JSON: "},
      {with_header(R"({"program":"p","args":[],"workspace":"/"} x)"), "invalid shell runner config JSON: "},
      {with_header(R"({"program":"p","args":["a\u0000b"],"workspace":"/"})"),
       "runner config contains an argument with an embedded NUL"},
      {with_header(R"({"program":"p","args":[],"workspace":"/","scratchDir":""})"),
       "runner config has an invalid scratch directory"},
      {with_header(R"({"program":"","args":[],"workspace":""})"), "runner config has an invalid shell program"},
      {with_header(R"({"program":"p","args":[],"workspace":"/","envPath":"a\u0000"})"),
       "runner config contains an environment PATH with an embedded NUL"},
  };
  for (const auto& c : cases) {
    auto r = decode_runner_config_frame(c.frame);
    ASSERT_FALSE(r) << c.frame;
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  // The array form with five values, and an object without the optional members.
  EXPECT_TRUE(decode_runner_config_frame(with_header(R"(["p",["a","b"],"/",null,null])")));
  auto empty_path = decode_runner_config_frame(with_header(R"({"program":"p","args":[],"workspace":"/","envPath":""})"));
  ASSERT_TRUE(empty_path);
  EXPECT_EQ(empty_path->env_path, "");
}

TEST(RunnerFrame, TimeoutChecks) {
  EXPECT_EQ(validate_timeout_ms(999).error().message, "timeoutMs must be between 1000 and 21600000");
  EXPECT_EQ(validate_timeout_ms(21600001).error().message, "timeoutMs must be between 1000 and 21600000");
  EXPECT_EQ(validate_timeout_ms(0).error().message, "timeoutMs must be positive and no greater than 2147483647");
  EXPECT_EQ(validate_timeout_ms(2147483648).error().code, "INVALID_ARGUMENT");
  EXPECT_EQ(validate_timeout_ms(1000).value(), 1000u);
  EXPECT_EQ(validate_timeout_ms(21600000).value(), 21600000u);
  EXPECT_TRUE(timeout_range_error(true, 1));
  EXPECT_TRUE(timeout_range_error(false, 0));
  EXPECT_FALSE(timeout_range_error(true, 0));
}

TEST(RunnerFrame, RunnerErrorLine) {
  auto r = find_runner_error("other\nYORL_VODE_RUNNER_ERROR\tPROCESS_RESOURCE_EXHAUSTED\tshell runner spawn failed: x\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "PROCESS_RESOURCE_EXHAUSTED");
  EXPECT_EQ(r->message, "shell runner spawn failed: x");
  EXPECT_FALSE(find_runner_error("YORL_VODE_RUNNER_ERROR\tNOTAB\n"));
  EXPECT_FALSE(find_runner_error("YORL_VODE_RUNNER_ERROR\t"));
  EXPECT_TRUE(is_resource_exhausted(EAGAIN));
  EXPECT_FALSE(is_resource_exhausted(35));
}

}  // namespace
}  // namespace host::tools::shell

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "core/window/corner_preference.hpp"

namespace host::window {
namespace {

// Windows of made-up processes, as a window manager would answer for them.
class FakeWindows final : public platform::NativeWindows {
 public:
  std::map<std::uint64_t, std::uint32_t> owners;  // handle -> owner (0: unreadable)
  std::int32_t hresult = 0;
  std::map<std::uint64_t, std::uint32_t> set;
  bool is_window(std::uint64_t h) override { return owners.contains(h); }
  std::uint32_t owner_process(std::uint64_t h) override { return owners.at(h); }
  std::int32_t set_corner_preference(std::uint64_t h, std::uint32_t value) override {
    if (hresult >= 0) set[h] = value;
    return hresult;
  }
};

class CornerPreference : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("YORL_VODE_ELECTRON_PID", "4242", 1); }
  void TearDown() override { ::unsetenv("YORL_VODE_ELECTRON_PID"); }
  Result<nlohmann::json> ask(const std::string& handle, std::uint32_t owner, const std::string& pref) {
    return set_native_corner_preference({{"nativeHandle", handle}, {"ownerPid", owner}, {"preference", pref}}, windows_);
  }
  static std::string message(const Result<nlohmann::json>& r) { return r ? "" : r.error().message; }
  FakeWindows windows_;
};

TEST_F(CornerPreference, SetsTheAttributeOfTheShellsOwnWindow) {
  windows_.owners = {{7, 4242}};
  auto r = ask("+7", 4242, "round");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (nlohmann::json{{"rounded", true}}));
  EXPECT_EQ(windows_.set.at(7), 2u);
  r = ask("7", 4242, "square");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (nlohmann::json{{"rounded", false}}));
  EXPECT_EQ(windows_.set.at(7), 1u);
}

TEST_F(CornerPreference, RefusesBadHandlesAndPreferences) {
  for (const char* bad : {"0", "-7", "+", "", "7a", "18446744073709551616", "00"}) {
    auto r = ask(bad, 4242, "round");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, ErrorCode::invalid_params);
    EXPECT_EQ(r.error().message, "invalid native window handle") << bad;
  }
  EXPECT_EQ(message(ask("18446744073709551615", 4242, "Round")), "invalid native window corner preference");
  auto r = set_native_corner_preference({{"nativeHandle", "7"}, {"preference", "round"}}, windows_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::invalid_params);
}

TEST_F(CornerPreference, TheOwnerMustBeTheShell) {
  windows_.owners = {{7, 4242}, {8, 99}, {9, 0}};
  for (const char* env : {"", "0", "abc", "4294967296"}) {
    ::setenv("YORL_VODE_ELECTRON_PID", env, 1);
    auto r = ask("7", 1, "round");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::unauthorized);
    EXPECT_EQ(r.error().message, "Electron owner process is unavailable") << env;
  }
  ::setenv("YORL_VODE_ELECTRON_PID", "4242", 1);
  auto r = ask("7", 1, "round");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::unauthorized);
  EXPECT_EQ(r.error().message, "native window owner does not match Electron");
  const std::pair<const char*, const char*> internal[] = {
      {"6", "native window handle is not a live window"},
      {"9", "native window owner could not be read"},
      {"8", "native window is not owned by the Electron process"},
  };
  for (auto [handle, text] : internal) {
    r = ask(handle, 4242, "round");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::internal);
    EXPECT_EQ(r.error().message, text);
  }
  EXPECT_TRUE(windows_.set.empty());
}

TEST_F(CornerPreference, AFailedCallShowsItsHresult) {
  windows_.owners = {{7, 4242}};
  windows_.hresult = static_cast<std::int32_t>(0x80070057u);
  EXPECT_EQ(message(ask("7", 4242, "round")), "DwmSetWindowAttribute failed with HRESULT 0x80070057");
  windows_.hresult = -1;
  EXPECT_EQ(message(ask("7", 4242, "round")), "DwmSetWindowAttribute failed with HRESULT 0xFFFFFFFF");
}

}  // namespace
}  // namespace host::window

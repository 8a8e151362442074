/*
 * Builds a real host over a fresh temporary folder for each test and offers short calls that
 * capture from it, one expecting content and one expecting a refusal. The members depend on their
 * order: the folder comes first, then HOME and the data folder, then the host state built from
 * that data folder. Both capture calls share the same host and key, so a test changes files, rows
 * or the key first and captures afterwards.
 */
#pragma once
// A real host state in a temporary folder whose home folder is its own, so the global
// instruction file and the global capability folders are the test's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "services/config_sync/domains_capture/capture.hpp"
#include "core/records/json_writer.hpp"
#include "services/state/host_state.hpp"
#include "support/temp_dir.hpp"

namespace host::config_sync::domains_capture::test {

using nlohmann::json;

class CaptureTest : public ::testing::Test {
 protected:
  host::test::TempDir dir;
  std::string home = [this] {
    std::filesystem::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::unsetenv("YORL_VODE_AGENTS_DIR");
    std::filesystem::create_directories(dir / "data");
    return dir / "home";
  }();
  std::unique_ptr<state::HostState> host = std::move(*state::build_host_state(dir / "data"));
  crypto::Key key{};

  // A refused capture is recorded as a test failure and gives empty content, so the caller's later
  // checks run against nothing instead of ending the process.
  records::RevisionContent capture(const domains::CategoryMap& categories = {}, bool secrets = false,
                                   const std::map<std::string, json>& intents = {}) {
    auto got = capture_local_snapshot(*host, key, categories, secrets, intents, {});
    EXPECT_TRUE(got.has_value()) << got.error().message;
    return got.value_or(records::RevisionContent{});
  }
  std::string capture_failure(const domains::CategoryMap& categories = {}) {
    auto got = capture_local_snapshot(*host, key, categories, false, {}, {});
    EXPECT_FALSE(got.has_value());
    return got ? "" : got.error().message;
  }
  // The pointer leads into the given content, so that content has to outlive it.
  static const records::PortableEntity* find(const records::RevisionContent& c, std::string_view id) {
    for (const auto& e : c.manifest.entities)
      if (e.entityId == id) return &e;
    return nullptr;
  }
  // Only the named domains are on.
  static domains::CategoryMap only(std::initializer_list<std::string_view> on) {
    domains::CategoryMap out;
    // Each domain gets an explicit false first, so none is left to whatever an absent entry would
    // mean.
    for (auto d : domains::kSyncDomains) out[std::string(d)] = false;
    for (auto d : on) out[std::string(d)] = true;
    return out;
  }
  std::string global_instructions() const { return home + "/.kiv/agent/AGENTS.md"; }
  static void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    host::test::write_all(path, text);
  }
};

}  // namespace host::config_sync::domains_capture::test

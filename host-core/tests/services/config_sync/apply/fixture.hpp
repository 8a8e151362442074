/*
 * Gives each test a temporary home folder, plus the settings and the pending bundle that an apply
 * works with. SetUp points HOME and the agents folder variable into that home; TearDown puts HOME
 * back and drops the other variable, because the environment belongs to the process and outlives
 * the test. Tests edit config and bundle in place, then call apply, or failure when the error text
 * is what they check.
 */
#pragma once
// A real host state with the agent folders of its own, and the apply of one entity.
#include <cstdlib>
#include <filesystem>

#include "services/config_sync/apply/entity.hpp"
#include "services/config_sync/engine/fixture.hpp"
#include "stores/db/steps.hpp"

namespace host::config_sync::apply::test {

using config_sync::engine::test::deleted;
using config_sync::engine::test::entity;
using config_sync::engine::test::manifest;
using config_sync::engine::test::settings;
using nlohmann::json;
using records::PortableEntity;

class ApplyTest : public config_sync::engine::test::HostStateTest {
 protected:
  host::test::TempDir home;
  records::StoredConfig config = settings();
  records::PendingBundle bundle;

  std::optional<std::string> saved_home;

  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home = h;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("YORL_VODE_AGENTS_DIR", (home / "agents").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("YORL_VODE_AGENTS_DIR");
    // No saved value means HOME was not set at all, which differs from an empty one, so it is
    // unset again.
    if (saved_home)
      ::setenv("HOME", saved_home->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

  Status apply(const PortableEntity& e) { return apply_portable_entity(*host, config, bundle, e); }
  std::string failure(const PortableEntity& e) {
    auto st = apply(e);
    return st ? std::string("(applied)") : st.error().message;
  }
  // A folder under the test's home, created.
  std::string folder(const std::string& name) {
    std::filesystem::create_directories(home / name);
    return home / name;
  }
  // Reads the first column of the first row, so the query has to return a row; a count does even
  // on an empty table.
  std::int64_t number(const std::string& sql) {
    return *host->db.query_row(host::db::migrations::StepSql::of(sql), [](const db::Row& r) { return r.int64(0); });
  }
};

}  // namespace host::config_sync::apply::test

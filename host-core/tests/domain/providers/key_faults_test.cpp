/*
 * Checks that a provider's row, its key file and its secrets_meta row stay in step when one of the
 * writes fails. One test makes the database refuse the provider row, the other makes the
 * filesystem refuse to unlink the key. Both then look at the error, the remaining metadata and
 * whether the key can still be found.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "stores/db/database.hpp"
#include "core/fs/faulty_fs.hpp"
#include "domain/providers/repository.hpp"
#include "services/startup_services/startup_services.hpp"
#include "support/temp_dir.hpp"
#include "stores/db/steps.hpp"

namespace host::providers::repository {
namespace {

class KeyFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::move(*db::repositories::open_database(dir.path() + "/kiv.sqlite", startup_services::owner_open_options()));
    // The store is built over the faulty filesystem, so a fault set later in a test reaches the
    // store's own file operations.
    store = *secrets::load_or_create_machine_key(dir.path(), faulty);
  }
  std::string count(const std::string& table) {
    return std::to_string(*db.query_row(host::db::migrations::StepSql::of("SELECT count(*) FROM " + table), [](const db::Row& r) { return r.int64(0); }));
  }

  // Members are destroyed in reverse order, so the store and the database go before the filesystem
  // and directory they rely on.
  test::TempDir dir;
  fs::FaultyFilesystem faulty;
  db::DbConnection db;
  secrets::SecretStore store;
};

TEST_F(KeyFaults, AKeyWhoseRowNeverCameToBeIsRemovedAgain) {
  // RAISE(FAIL) stops the statement without undoing earlier changes, and its text becomes the
  // error message checked below.
  ASSERT_TRUE(db.execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON providers BEGIN SELECT RAISE(FAIL, 'refused'); END;"));
  records::ProviderCreateInput input;
  input.name = "N";
  input.secretValue = "k";
  auto created = create_provider(db, store, input);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, "refused");
  EXPECT_EQ(count("secrets_meta"), "0");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/secrets"))
    EXPECT_NE(entry.path().extension(), ".bin") << entry.path();
  // Importing takes a chosen id, so the key's reference is known and can be asked for directly.
  auto imported = import_provider(db, store, "fixed", input);
  ASSERT_FALSE(imported);
  EXPECT_FALSE(secrets::has_secret(store, api_key_ref("fixed")));
  EXPECT_EQ(count("secrets_meta"), "0");
}

TEST_F(KeyFaults, AKeyFileThatCannotBeRemovedFailsTheClearAndKeepsTheReference) {
  records::ProviderCreateInput input;
  input.name = "N";
  input.secretValue = "k";
  auto created = create_provider(db, store, input);
  ASSERT_TRUE(created);
  faulty.fail(fs::Op::Unlink);
  auto cleared = set_provider_secret(db, store, created->id, std::nullopt);
  ASSERT_FALSE(cleared);
  // The provider still reports its key, because the file is still there.
  EXPECT_TRUE(get_provider(db, store, created->id).value()->hasSecret);
  EXPECT_EQ(count("secrets_meta"), "1");
  // Once the file can go, the clear goes through.
  auto again = set_provider_secret(db, store, created->id, std::string(" \xe3\x80\x80 "));
  // The value passed was only blanks, one of them the ideographic space U+3000, and clears the key
  // just as nullopt does.
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->hasSecret);
  EXPECT_EQ(count("secrets_meta"), "0");
}

}  // namespace
}  // namespace host::providers::repository

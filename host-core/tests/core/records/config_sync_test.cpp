// Vault header, stored settings' connection part, conflicts, credentials, schedules.
#include <gtest/gtest.h>

#include "core/records/config_sync.hpp"
#include "record_cases.hpp"

namespace host::records {
namespace {

// Decodes the records around a configuration vault: its header, the S3 connection and credentials,
// conflict choices, baselines and schedules. Records are read from an object by member name or
// from an array by position, and a failure comes back as exact text. Strictness differs by record:
// the key derivation parameters ignore unknown members, the schedule refuses them, and the
// credentials replace the cause of a failure with one fixed message.
TEST(VaultRecords, Decoding) {
  KdfParameters kdf{"argon2id", 65536, 3, 1, "c2FsdA=="};
  VaultHeader header{"yorl-work-config-vault", 2, "v", "AES-256-GCM", kdf, "n", "k"};
  // The nested `kdf` may be an array even though the header around it is an object. `2.0` is
  // refused for `version`: a floating point number is not turned into an integer, even when it is
  // whole.
  test::expect_value_cases<VaultHeader>({
      {R"({"format":"yorl-work-config-vault","version":2,"vaultId":"v","cipher":"AES-256-GCM",)"
       R"("kdf":["argon2id",65536,3,1,"c2FsdA=="],"wrapNonce":"n","wrappedKey":"k"})",
       header},
      {R"({"version":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"format":"f","version":2,"vaultId":"v","cipher":"c","kdf":["a",1,1,1,"s"],"wrapNonce":"n"})",
       "missing field `wrappedKey`"},
  });
  // 4294967296 is 2^32, one more than a u32 can hold, so it is refused and not wrapped to 0. The
  // type error is reported although the other members are missing too.
  test::expect_value_cases<KdfParameters>({
      {R"({"algorithm":"argon2id","memoryKib":65536,"iterations":3,"parallelism":1,"salt":"c2FsdA==","x":1})", kdf},
      {R"({"memoryKib":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"(["a",1,1,1])", "invalid length 4, expected struct KdfParameters with 5 elements"},
  });
}

TEST(StoredSettings, ConnectionPartStandsBesideTheSettings) {
  auto settings = test::parse_or_fail(
      R"({"format":"f","version":1,"mode":"sync","endpoint":"https://s3","region":"r","bucket":"b",)"
      R"("prefix":"p/","accessKeyId":"AK","pathStyle":true,"lastError":null,"unknown":1})");
  // Picks six connection members out of the shared object and passes over the rest, such as
  // `mode`, `lastError` and `unknown`.
  auto connection = read_s3_connection(settings);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  EXPECT_EQ(*connection, (S3Connection{"https://s3", "r", "b", "p/", "AK", true}));
  // `pathStyle` has no default, so removing it must fail the read and not quietly yield false.
  settings.erase("pathStyle");
  EXPECT_EQ(read_s3_connection(settings).error(), "missing field `pathStyle`");
  // A settings member of the same name as nothing in the connection never reaches it.
  EXPECT_EQ(stored_config_field("recoveryPoints"), 28u);
  // `endpoint` belongs to the connection, so the settings table has no position for it and the
  // lookup gives nullopt.
  EXPECT_EQ(stored_config_field("endpoint"), std::nullopt);
}

TEST(ConflictResolution, Decoding) {
  test::expect_value_cases<ConflictResolution>({
      {R"(["d","e","l","r",true])", ConflictResolution{"d", "e", "l", "r", true}},
      {R"(["d","e","l","r"])", "invalid length 4, expected struct ConflictResolution with 5 elements"},
      {R"({"chooseLocal":"yes"})", "invalid type: string \"yes\", expected a boolean"},
  });
}

// The general decoder quotes an offending string in its message, as in `string "yes"` above.
// Credentials therefore need an error text that does not depend on the input, or the secret could
// end up in it.
TEST(ConnectionCredentials, FailuresNeverQuoteTheSecret) {
  auto ok = parse_connection_credentials(R"({"secretAccessKey":"s3cr3t"})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (ConnectionCredentials{"s3cr3t", std::nullopt}));
  auto pair = parse_connection_credentials(R"(["s3cr3t",null])");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->secretAccessKey, "s3cr3t");
  // The inputs fail for different reasons: an array one element short, a repeated key, no
  // `secretAccessKey`, a bare string, and text that breaks off after a comma. Syntax and type
  // failures must give the same message.
  for (const char* bad : {R"(["s3cr3t"])", R"({"secretAccessKey":"a","secretAccessKey":"b"})",
                          R"({"sessionToken":"s3cr3t"})", R"("s3cr3t")", R"({"secretAccessKey":"s3cr3t",)"}) {
    auto got = parse_connection_credentials(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error(), "CONFIG_SYNC_AUTH: stored S3 credentials are unreadable");
  }
}

TEST(Baseline, TwoManifests) {
  using B = Baseline<ConflictResolution>;
  // `Baseline` takes its manifest type as a parameter. Giving the two manifests different last
  // flags shows that `observed` is not filled from `shared`.
  auto got = decode_text<B>(R"({"shared":["d","e","l","r",true],"observed":["d","e","l","r",false]})");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_FALSE(got->observed.chooseLocal);
  // `decode_text` adds a line and column that `decode_value` does not have. Column 24 is the outer
  // closing bracket, where the second manifest was due.
  EXPECT_EQ(decode_text<B>(R"([["d","e","l","r",true]])").error(),
            "invalid length 1, expected struct Baseline with 2 elements at line 1 column 24");
}

TEST(Schedule, StrictDecoding) {
  Schedule daily{9, 30, 0, std::nullopt, std::nullopt, std::nullopt};
  // In an object the optional members may be left out or null. In an array all six places must be
  // filled, so `[9,30,0]` fails although it holds the same three values as the first case.
  test::expect_value_cases<Schedule>({
      {R"({"hour":9,"minute":30,"weekday":0})", daily},
      {R"({"hour":9,"minute":30,"weekday":0,"weekdays":null})", daily},
      {R"({"hour":9,"minute":30,"weekday":0,"kind":"daily"})",
       "unknown field `kind`, expected one of `hour`, `minute`, `weekday`, `weekdays`, `intervalMinutes`, `at`"},
      {R"({"hour":-1})", "invalid value: integer `-1`, expected u32"},
      {"[9,30,0,null,null,null]", daily},
      {"[9,30,0]", "invalid length 3, expected struct Schedule with 6 elements"},
      {"[9,30,0,null,null,null,null]", "invalid length 7, expected fewer elements in array"},
      {"[9,30]", "invalid length 2, expected struct Schedule with 6 elements"},
      {R"([9,30,0,[1,2],15,"2026-01-01T00:00:00Z"])", Schedule{9, 30, 0, std::vector<std::uint32_t>{1, 2}, 15u,
                                                                "2026-01-01T00:00:00Z"}},
  });
  // Variant names are matched with their case, so `Backup` is not `backup`.
  EXPECT_EQ(decode_value<SyncMode>(Json("Backup")).error(), "unknown variant `Backup`, expected `sync` or `backup`");
}

}  // namespace
}  // namespace host::records

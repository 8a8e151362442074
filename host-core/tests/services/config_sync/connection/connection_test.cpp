// Configure input, credentials and the client they build, against a real secret store and
// the local S3.
#include <gtest/gtest.h>

#include "services/config_sync/connection/connection.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/config_sync/transport/probe.hpp"
#include "stores/secrets/secrets.hpp"
#include "domain/settings/app_settings.hpp"
#include "support/local_s3.hpp"
#include "support/temp_dir.hpp"

namespace host::config_sync {
namespace {

using nlohmann::json;

// Gives "ok" for a success, so a table row that expects an error but gets none fails with a
// readable difference. It takes results of different value types.
std::string text_of(const auto& result) { return result ? std::string("ok") : result.error().message; }

// Params as the request table reads them: anything but an object gives no members.
template <typename P>
P params_of(const json& value) {
  if (!value.is_object()) return P{};
  auto decoded = records::decode_value<P>(value);
  // Decoding has to succeed even for values of the wrong type, such as a region of 1. The tables
  // expect the parser under test to refuse those, with its own message.
  EXPECT_TRUE(decoded) << decoded.error();
  return decoded ? *decoded : P{};
}

// Lets the tests pass plain JSON. The call inside is qualified because the bare name would find
// this wrapper first; the two wrappers below do the same.
Result<records::S3Connection> parse_s3_connection(const std::optional<records::S3Connection>& stored, const json& p) {
  return config_sync::parse_s3_connection(stored, params_of<records::SyncConnectionParams>(p));
}

Result<records::StoredConfig> parse_sync_configuration(const std::optional<records::StoredConfig>& previous,
                                                       const json& p, const records::VaultHeader& header) {
  // Whether the request was an object is passed separately, since decoding turns anything else
  // into empty params. Without the flag, [] would look like {}, yet the first is refused and the
  // second is a valid request that changes nothing.
  return config_sync::parse_sync_configuration(previous, p.is_object(), params_of<records::SyncConfigureParams>(p),
                                               header);
}

Result<records::ConnectionCredentials> resolve_s3_credentials_input(state::HostState& host,
                                                                    const std::optional<records::StoredConfig>& previous,
                                                                    const records::S3Connection& connection,
                                                                    const json& p) {
  return config_sync::resolve_s3_credentials_input(host, previous, connection,
                                                   params_of<records::SyncConnectionParams>(p));
}

// The settings built with this header are expected to carry its vault id, vault-1.
const records::VaultHeader kHeader{"yorl-work-config-vault", 2, "vault-1", "AES-256-GCM",
                                   {"argon2id", 65536, 3, 1, "c2FsdHNhbHRzYWx0c2FsdA=="}, "bm9uY2Vub25jZQ==", "k"};

TEST(ConnectionParse, FillsGapsFromTheStoredConnectionOrTheDefaults) {
  // Outer spaces and both trailing slashes go from the endpoint, and the prefix loses its outer
  // slashes but keeps the inner one. Region and path style are not given and come from the
  // defaults.
  auto fresh = parse_s3_connection(std::nullopt, json{{"endpoint", " https://s3.test// "}, {"bucket", "b1"},
                                                      {"accessKeyId", "AK"}, {"prefix", "/team/config/"}});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, (records::S3Connection{"https://s3.test", "us-east-1", "b1", "team/config", "AK", true}));
  auto defaults = parse_s3_connection(std::nullopt, json{{"endpoint", "https://s3.test"}, {"bucket", "b1"}, {"accessKeyId", "AK"}});
  EXPECT_EQ(defaults->prefix, "yorl-vode/config");

  const records::S3Connection stored{"https://s3.test", "eu-west-1", "b1", "p", "AK", false};
  // A stored value wins over a default: the region stays eu-west-1 and path style stays false,
  // where a fresh connection would get us-east-1 and true.
  auto only_bucket = parse_s3_connection(stored, json{{"bucket", "b2"}});
  EXPECT_EQ(*only_bucket, (records::S3Connection{"https://s3.test", "eu-west-1", "b2", "p", "AK", false}));
  // A prefix that is given but trims to nothing is kept as empty; it does not fall back to the
  // stored "p".
  EXPECT_EQ(parse_s3_connection(stored, json{{"prefix", "/"}})->prefix, "");
  EXPECT_EQ(parse_s3_connection(stored, json{{"pathStyle", true}})->pathStyle, true);

  const std::string required = "CONFIG_SYNC_INVALID: S3 endpoint, region, bucket and access key ID are required";
  // A member that is present replaces the stored one even when it is unusable. "///" and blanks
  // trim to nothing and count as missing, although the stored connection has good values, and null
  // is a wrong type rather than an absent member.
  const std::pair<json, std::string> failures[] = {
      {json{{"endpoint", "///"}}, required},
      {json{{"region", "   "}}, required},
      {json{{"endpoint", ""}}, required},
      {json{{"region", 1}}, "CONFIG_SYNC_INVALID: region must be text"},
      {json{{"endpoint", nullptr}}, "CONFIG_SYNC_INVALID: endpoint must be text"},
      {json{{"pathStyle", nullptr}}, "CONFIG_SYNC_INVALID: pathStyle must be a boolean"},
  };
  for (const auto& [params, error] : failures) EXPECT_EQ(text_of(parse_s3_connection(stored, params)), error) << params;
  // With nothing stored and no members, the defaults for region and prefix are not enough;
  // endpoint, bucket and access key ID have none.
  EXPECT_EQ(text_of(parse_s3_connection(std::nullopt, json::array())), required);
}

// Settings of a device that has already synced. The four fields set after parsing stand for
// history and local state, which the tests then expect a later configuration to keep or drop.
records::StoredConfig configured() {
  auto s = parse_sync_configuration(std::nullopt,
                                    json{{"endpoint", "https://s3.test"}, {"bucket", "b1"}, {"accessKeyId", "AK"},
                                         {"deviceLabel", "Laptop"}, {"includeMemory", true}},
                                    kHeader);
  EXPECT_TRUE(s) << s.error().message;
  s->lastRunAt = "2026-01-01T00:00:00+00:00";
  s->lastRevisionId = "rev-1";
  s->projectMappings = {{"proj-1", "/home/u/p"}};
  s->paused = true;
  return *s;
}

TEST(Configuration, BuildsSettingsAndKeepsStateOnlyWhileTheDestinationStays) {
  auto first = configured();
  EXPECT_EQ(first.format, "yorl-work-config-sync-s3");
  EXPECT_EQ(first.mode, records::SyncMode::sync);
  EXPECT_TRUE(first.automaticSync);
  EXPECT_TRUE(first.enabled);
  EXPECT_EQ(first.vaultId, "vault-1");
  EXPECT_EQ(first.categories.at("memory"), true);
  EXPECT_EQ(first.categories.at("credentials"), false);
  EXPECT_EQ(first.stateId.size(), 36u);

  // The label is not part of the destination, so the state id, last revision and project mappings
  // all survive. The new label is trimmed.
  auto relabelled = parse_sync_configuration(first, json{{"deviceLabel", " Desk "}}, kHeader);
  ASSERT_TRUE(relabelled);
  EXPECT_EQ(relabelled->deviceLabel, "Desk");
  EXPECT_EQ(relabelled->stateId, first.stateId);
  EXPECT_EQ(relabelled->lastRevisionId, "rev-1");
  EXPECT_EQ(relabelled->projectMappings, first.projectMappings);

  // Changing the mode counts as a new destination even with the same bucket. Run history and
  // project mappings are dropped, while what belongs to the device or the user's choices stays:
  // device id, label, pause and the memory setting.
  auto backup = parse_sync_configuration(first, json{{"mode", "backup"}}, kHeader);
  ASSERT_TRUE(backup);
  // Stored credentials are filed under the state id, as the fixture below shows, so a new id also
  // means another secret entry.
  EXPECT_NE(backup->stateId, first.stateId);
  EXPECT_EQ(backup->deviceId, first.deviceId);
  EXPECT_EQ(backup->deviceLabel, "Laptop");
  EXPECT_TRUE(backup->paused);
  EXPECT_TRUE(backup->includeMemory);
  EXPECT_EQ(backup->lastRunAt, std::nullopt);
  EXPECT_EQ(backup->lastRevisionId, std::nullopt);
  EXPECT_TRUE(backup->projectMappings.empty());

  // includeSecrets overrules a credentials category that says false in the same request. The
  // skills choice has no such counterpart and stands as given.
  auto secrets_on = parse_sync_configuration(
      first, json{{"includeSecrets", true}, {"categories", {{"credentials", false}, {"skills", false}}}}, kHeader);
  EXPECT_EQ(secrets_on->categories.at("credentials"), true);
  EXPECT_EQ(secrets_on->categories.at("skills"), false);

  // Valid previous settings do not rescue a bad member. Blanks trim to a label of 0 bytes and 129
  // letters are one over the limit; remoteMode is refused for being present, whatever its value;
  // category names are case-sensitive, so "Skills" is unknown.
  const std::pair<json, std::string> failures[] = {
      {json::array(), "CONFIG_SYNC_INVALID: configuration must be an object"},
      {json{{"remoteMode", nullptr}}, "CONFIG_SYNC_INVALID: legacy connection fields are no longer supported"},
      {json{{"deviceLabel", "   "}}, "CONFIG_SYNC_INVALID: device label must contain 1 to 128 bytes"},
      {json{{"deviceLabel", std::string(129, 'x')}}, "CONFIG_SYNC_INVALID: device label must contain 1 to 128 bytes"},
      {json{{"deviceLabel", nullptr}}, "CONFIG_SYNC_INVALID: deviceLabel must be text"},
      {json{{"mode", "mirror"}}, "CONFIG_SYNC_INVALID: unsupported configuration mode"},
      {json{{"mode", 1}}, "CONFIG_SYNC_INVALID: unsupported configuration mode"},
      {json{{"includeMemory", "yes"}}, "CONFIG_SYNC_INVALID: includeMemory must be a boolean"},
      {json{{"automaticSync", nullptr}}, "CONFIG_SYNC_INVALID: automaticSync must be a boolean"},
      {json{{"categories", json::array()}}, "CONFIG_SYNC_INVALID: categories must be an object"},
      {json{{"categories", {{"Skills", true}}}}, "CONFIG_SYNC_INVALID: unsupported configuration category"},
      {json{{"categories", {{"skills", 1}}}}, "CONFIG_SYNC_INVALID: category selection must be a boolean"},
  };
  for (const auto& [params, error] : failures)
    EXPECT_EQ(text_of(parse_sync_configuration(first, params, kHeader)), error) << params;
}

// The folder is declared before the host, so it exists when the host is built over it and is
// removed only after the host is gone.
class Credentials : public ::testing::Test {
 protected:
  // Writes the text unchanged under the reference made from the state id, which lets a test store
  // malformed credentials as well as good ones.
  void store(const records::StoredConfig& s, std::string_view text) {
    ASSERT_TRUE(secrets::write_secret(host->secrets, connection_secret_ref(s.stateId), text));
  }
  test::TempDir dir;
  std::unique_ptr<state::HostState> host = std::move(*state::build_host_state(dir.path()));
};

TEST_F(Credentials, MergeTheRequestWithTheStoredSecretOfTheSameConnection) {
  const auto previous = configured();
  EXPECT_EQ(text_of(load_s3_credentials(*host, previous)), "CONFIG_SYNC_AUTH: S3 credentials are not available");
  EXPECT_EQ(text_of(resolve_s3_credentials_input(*host, previous, previous.connection, json{{"secretAccessKey", "s"}})),
            "CONFIG_SYNC_AUTH: S3 credentials are not available")
      << "stored credentials are loaded before the request's secret is taken";

  store(previous, R"({"secretAccessKey":"stored-secret","sessionToken":"stored-token"})");
  // An empty request takes both values from the store.
  auto kept = resolve_s3_credentials_input(*host, previous, previous.connection, json::object());
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (records::ConnectionCredentials{"stored-secret", "stored-token"}));
  // An empty session token clears the stored one, whereas leaving the member out keeps it. The
  // secret is not mentioned and stays.
  auto cleared = resolve_s3_credentials_input(*host, previous, previous.connection, json{{"sessionToken", ""}});
  EXPECT_EQ(*cleared, (records::ConnectionCredentials{"stored-secret", std::nullopt}));
  // The secret keeps its outer spaces, unlike the endpoint and the device label, which are
  // trimmed.
  auto given = resolve_s3_credentials_input(*host, previous, previous.connection,
                                            json{{"secretAccessKey", " new "}, {"sessionToken", "t"}});
  EXPECT_EQ(*given, (records::ConnectionCredentials{" new ", "t"}));

  // Another prefix alone makes this a different connection. The stored secret still exists but
  // must not be carried over, so an empty request is asked for one. In the last row the secret is
  // good, which lets the check reach the token.
  auto moved = previous.connection;
  moved.prefix = "elsewhere";
  const std::pair<json, std::string> failures[] = {
      {json::object(), "CONFIG_SYNC_AUTH: enter the S3 secret access key for this connection"},
      {json{{"secretAccessKey", ""}}, "CONFIG_SYNC_AUTH: enter the S3 secret access key"},
      {json{{"secretAccessKey", 5}}, "CONFIG_SYNC_AUTH: enter the S3 secret access key"},
      {json{{"secretAccessKey", "s"}, {"sessionToken", 5}}, "CONFIG_SYNC_INVALID: S3 session token must be text"},
  };
  for (const auto& [params, error] : failures)
    EXPECT_EQ(text_of(resolve_s3_credentials_input(*host, previous, moved, params)), error) << params;

  // Three shapes that must be refused: text that is not JSON, an object without the secret, and an
  // array with one element in place of two.
  for (std::string_view unreadable : {"not json", R"({"sessionToken":"t"})", R"(["only-one"])"}) {
    store(previous, unreadable);
    auto loaded = load_s3_credentials(*host, previous);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "CONFIG_SYNC_AUTH: stored S3 credentials are invalid");
    // The message must not repeat the stored text, since that may hold a secret.
    EXPECT_EQ(loaded.error().message.find(unreadable), std::string::npos);
  }
  // Credentials stored as an array of secret and token are read as well, and the token may be
  // null.
  store(previous, R"(["array-secret",null])");
  EXPECT_EQ(load_s3_credentials(*host, previous)->secretAccessKey, "array-secret");
}

TEST_F(Credentials, OpenAClientUnderTheNetworkPolicyAndProbeTheBucket) {
  auto& s3 = test::LocalS3::shared();
  // The server is shared between tests, so faults set by an earlier one are cleared before it is
  // used.
  s3.clear_faults();
  auto s = *parse_sync_configuration(std::nullopt,
                                     json{{"endpoint", s3.endpoint()}, {"bucket", test::kS3Bucket},
                                          {"accessKeyId", test::kS3AccessKey}, {"prefix", "connection"}},
                                     kHeader);
  std::string stored;
  // The text comes from the real serializer, unlike the handwritten ones above, so opening the
  // client also checks that what is written can be read back.
  serialize_connection_credentials({test::kS3Secret, std::nullopt}, stored);
  store(s, stored);

  const json strict{{"networkPolicy", {{"mode", "strict"}}}};
  // The policy is not held by the settings or passed to the client call. Under strict mode the
  // plain HTTP endpoint is refused.
  settings::apply_network_policy(&strict);
  EXPECT_EQ(text_of(open_s3_client(*host, s)),
            "CONFIG_SYNC_INVALID: HTTP requires relaxed network policy and a private LAN endpoint");
  // Lifts the strict policy again; with it still in force, the same settings would be refused once
  // more.
  settings::apply_network_policy(nullptr);
  auto client = open_s3_client(*host, s);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(transport::probe_conditional_writes(*client), true);
}

}  // namespace
}  // namespace host::config_sync

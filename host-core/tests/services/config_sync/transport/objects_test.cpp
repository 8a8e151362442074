#include <gtest/gtest.h>

#include <thread>

#include "core/base/ids.hpp"
#include "services/config_sync/transport/objects.hpp"
#include "services/config_sync/transport/probe.hpp"
#include "support/local_s3.hpp"

namespace host::config_sync::transport {
namespace {

using nlohmann::json;
using test::LocalS3;

const std::string kXmlCode = "<?xml version=\"1.0\"?><Error><Code>%</Code></Error>";

std::string with_code(std::string_view code) {
  std::string s = kXmlCode;
  return s.replace(s.find('%'), 1, code);
}

class Objects : public ::testing::Test {
 protected:
  void SetUp() override {
    s3().clear_faults();
    prefix_ = "t/" + base::new_random_uuid();
  }
  void TearDown() override { s3().clear_faults(); }

  static LocalS3& s3() { return LocalS3::shared(); }

  S3Client client(std::string secret = test::kS3Secret, HttpTimeouts timeouts = {}, std::stop_token stop = {}) {
    ClientInput in;
    in.endpoint = s3().endpoint();
    in.region = "us-east-1";
    in.bucket = test::kS3Bucket;
    in.access_key_id = test::kS3AccessKey;
    in.secret_access_key = std::move(secret);
    in.prefix = prefix_;
    in.insecure_endpoints_allowed = true;
    in.timeouts = timeouts;
    in.stop = std::move(stop);
    auto c = create_s3_client(std::move(in));
    EXPECT_TRUE(c) << c.error().message;
    return std::move(*c);
  }

  std::string prefix_;
};

TEST_F(Objects, WritesReadsReplacesAndDeletesWithSignedConditionalRequests) {
  auto c = client();
  const auto from = s3().mark();
  EXPECT_EQ(put_object_if_absent(c, "dir/a b", "one"), true);
  EXPECT_EQ(put_object_if_absent(c, "dir/a b", "other"), false);
  auto read = get_object(c, "dir/a b");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->body, "one");
  ASSERT_TRUE((*read)->etag);
  const std::string etag = *(*read)->etag;
  EXPECT_EQ(put_object_if_match(c, "dir/a b", "two", etag), true);
  EXPECT_EQ(put_object_if_match(c, "dir/a b", "three", etag), false);
  EXPECT_EQ((*get_object(c, "dir/a b"))->body, "two");
  EXPECT_TRUE(delete_object(c, "dir/a b"));
  EXPECT_EQ(get_object(c, "dir/a b"), std::nullopt);
  EXPECT_TRUE(delete_object(c, "dir/a b")) << "a missing object counts as deleted";

  const auto log = s3().requests(from);
  ASSERT_EQ(log.size(), 9u);
  for (const auto& r : log) {
    EXPECT_TRUE(r["signature_ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["path"], "/bk1/" + prefix_ + "/dir/a%20b");
    EXPECT_TRUE(r["content_type"].is_null()) << "no form content type";
  }
  EXPECT_EQ(log[0]["signed"], "host;if-none-match;x-amz-content-sha256;x-amz-date");
  EXPECT_EQ(log[0]["if_none_match"], "*");
  EXPECT_EQ(log[3]["signed"], "host;if-match;x-amz-content-sha256;x-amz-date");
  EXPECT_EQ(log[3]["if_match"], etag);
  EXPECT_EQ(log[2]["signed"], "host;x-amz-content-sha256;x-amz-date");
}

TEST_F(Objects, TurnsStatusesIntoResultsOrFailures) {
  auto c = client();
  const std::string big_denied(9000, ' ');
  struct Case {
    std::string method;  // GET, PUT (create-only) or DELETE
    int status;
    std::string body;
    std::string expected;
  };
  const std::string redirect(kRedirectText);
  const Case cases[] = {
      {"GET", 206, "", "CONFIG_SYNC_REMOTE: S3 read returned HTTP 206"},
      {"GET", 204, "", "CONFIG_SYNC_REMOTE: S3 read returned HTTP 204"},
      {"GET", 304, "", redirect},
      {"PUT", 301, "", redirect},
      {"DELETE", 307, "", redirect},
      {"PUT", 201, "", "written"},
      {"PUT", 409, "", "refused"},
      {"PUT", 404, "", "CONFIG_SYNC_NOT_FOUND: S3 write returned HTTP 404"},
      {"GET", 409, "", "CONFIG_SYNC_CONFLICT: S3 read returned HTTP 409"},
      {"GET", 412, "", "CONFIG_SYNC_REMOTE: S3 read returned HTTP 412"},
      {"GET", 403, with_code("RequestTimeTooSkewed"), "CONFIG_SYNC_PERMISSION: S3 read returned HTTP 403 (RequestTimeTooSkewed)"},
      {"GET", 403, big_denied + with_code("AccessDenied"), "CONFIG_SYNC_PERMISSION: S3 read returned HTTP 403"},
      {"PUT", 401, with_code("InvalidToken"), "CONFIG_SYNC_AUTH: S3 write returned HTTP 401 (InvalidToken)"},
      {"PUT", 413, "", "CONFIG_SYNC_QUOTA: S3 write returned HTTP 413"},
      {"GET", 429, "", "CONFIG_SYNC_RATE_LIMIT: S3 read returned HTTP 429"},
      {"GET", 503, "", "CONFIG_SYNC_SERVER: S3 read returned HTTP 503"},
      {"PUT", 503, "", "CONFIG_SYNC_SERVER: S3 write returned HTTP 503"},
      {"DELETE", 503, "", "CONFIG_SYNC_SERVER: S3 delete returned HTTP 503"},
      {"DELETE", 403, with_code("AccessDenied"), "CONFIG_SYNC_PERMISSION: S3 delete returned HTTP 403 (AccessDenied)"},
  };
  for (const auto& k : cases) {
    s3().set_faults(json::array({{{"method", k.method}, {"action", "respond"}, {"status", k.status}, {"body", k.body}}}));
    std::string got;
    if (k.method == "GET") {
      auto r = get_object(c, "k");
      got = r ? "read" : r.error().message;
    } else if (k.method == "PUT") {
      auto r = put_object_if_absent(c, "k", "v");
      got = r ? (*r ? "written" : "refused") : r.error().message;
    } else {
      auto r = delete_object(c, "k");
      got = r ? "deleted" : r.error().message;
    }
    EXPECT_EQ(got, k.expected) << k.method << " " << k.status;
  }
}

TEST_F(Objects, KeepsOnlyStrongEtagsOfReads) {
  auto c = client();
  ASSERT_EQ(put_object_if_absent(c, "k", "v"), true);
  const std::string etag256 = "\"" + std::string(254, 'e') + "\"";
  const std::string etag257 = "\"" + std::string(255, 'e') + "\"";
  const std::pair<json, std::optional<std::string>> cases[] = {
      {{{"action", "etag"}, {"form", "weak"}}, std::nullopt},
      {{{"action", "respond"}, {"status", 200}, {"body", "v"}}, std::nullopt},
      {{{"action", "respond"}, {"status", 200}, {"body", "v"}, {"headers", {{"ETag", etag256}}}}, etag256},
      {{{"action", "respond"}, {"status", 200}, {"body", "v"}, {"headers", {{"ETag", etag257}}}}, std::nullopt},
  };
  for (const auto& [rule, expected] : cases) {
    json r = rule;
    r["method"] = "GET";
    s3().set_faults(json::array({r}));
    auto read = get_object(c, "k");
    ASSERT_TRUE(read && *read) << rule.dump();
    EXPECT_EQ((*read)->body, "v");
    EXPECT_EQ((*read)->etag, expected) << rule.dump();
  }
  auto weak = put_object_if_match(c, "k", "w", "W/\"abc\"");
  ASSERT_FALSE(weak);
  EXPECT_EQ(weak.error().message, "CONFIG_SYNC_INVALID: a strong S3 ETag is required");
}

TEST_F(Objects, BoundsBodiesAtSixtyFourMebibytes) {
  auto c = client();
  const std::size_t cap = kMaxObjectBytes;
  const auto from = s3().mark();
  auto big = put_object_if_absent(c, "big", std::string(cap + 1, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "CONFIG_SYNC_LIMIT_EXCEEDED: S3 object is too large");
  EXPECT_EQ(s3().requests(from).size(), 0u) << "nothing is sent";

  auto put = put_object_if_absent(c, "exact", std::string(cap, 'x'));
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_TRUE(*put);
  auto exact = get_object(c, "exact");
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ((*exact)->body.size(), cap);

  const json too_large[] = {
      {{"method", "GET"}, {"action", "declare_length"}, {"length", cap + 1}, {"send", 10}},
      {{"method", "GET"}, {"action", "chunked"}, {"length", cap + 1}},
  };
  for (const auto& rule : too_large) {
    s3().set_faults(json::array({rule}));
    auto read = get_object(c, "exact");
    ASSERT_FALSE(read) << rule.dump();
    EXPECT_EQ(read.error().message, "CONFIG_SYNC_LIMIT_EXCEEDED: remote object is too large");
  }
}

TEST_F(Objects, ReportsTransportFailuresWithoutDetail) {
  const std::string network(kNetworkText), timeout(kTimeoutText);
  s3().set_faults(json::array({{{"action", "drop"}}}));
  EXPECT_EQ(get_object(client(), "k").error().message, network);

  s3().set_faults(json::array({{{"action", "stall"}, {"seconds", 3}}}));
  EXPECT_EQ(get_object(client(test::kS3Secret, {1000, 500}), "k").error().message, timeout);

  s3().set_faults(json::array({{{"action", "stall_body"}, {"seconds", 3}}}));
  EXPECT_EQ(get_object(client(test::kS3Secret, {1000, 500}), "k").error().message, timeout) << "a body that stops";

  s3().set_faults(json::array({{{"action", "stall"}, {"seconds", 3}}}));
  std::stop_source stop;
  auto stoppable = client(test::kS3Secret, {}, stop.get_token());
  std::jthread later([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  EXPECT_EQ(get_object(stoppable, "k").error().message, timeout);

  s3().clear_faults();
  for (std::string endpoint : {s3().self_signed_endpoint(), std::string("http://127.0.0.1:1")}) {
    ClientInput in;
    in.endpoint = endpoint;
    in.region = "us-east-1";
    in.bucket = test::kS3Bucket;
    in.access_key_id = test::kS3AccessKey;
    in.secret_access_key = test::kS3Secret;
    in.insecure_endpoints_allowed = true;
    auto c = create_s3_client(std::move(in));
    ASSERT_TRUE(c);
    EXPECT_EQ(get_object(*c, "k").error().message, network) << endpoint;
  }

  auto wrong = put_object_if_absent(client("not-the-secret"), "k", "v");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "CONFIG_SYNC_PERMISSION: S3 write returned HTTP 403 (SignatureDoesNotMatch)");
}

TEST_F(Objects, SignsTheBucketHostOfVirtualHostedRequests) {
  ClientInput in;
  in.endpoint = "http://localhost:" + s3().endpoint().substr(s3().endpoint().rfind(':') + 1);
  in.region = "us-east-1";
  in.bucket = test::kS3Bucket;
  in.access_key_id = test::kS3AccessKey;
  in.secret_access_key = test::kS3Secret;
  in.prefix = prefix_;
  in.path_style = false;
  in.insecure_endpoints_allowed = true;
  auto c = create_s3_client(std::move(in));
  ASSERT_TRUE(c) << c.error().message;
  const auto from = s3().mark();
  EXPECT_EQ(put_object_if_absent(*c, "v", "hosted"), true);
  EXPECT_EQ((*get_object(*c, "v"))->body, "hosted");
  EXPECT_EQ((*get_object(client(), "v"))->body, "hosted") << "the same object in path style";
  const auto log = s3().requests(from);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0]["signature_ok"].get<bool>());
  EXPECT_EQ(log[0]["path"], "/" + prefix_ + "/v");
}

TEST_F(Objects, ProbeProvesAnHonestStoreInEightRequests) {
  auto c = client();
  const auto from = s3().mark();
  EXPECT_EQ(probe_conditional_writes(c), true);
  const auto log = s3().requests(from);
  std::vector<std::string> seen;
  for (const auto& r : log) {
    EXPECT_TRUE(r["signature_ok"].get<bool>());
    EXPECT_EQ(r["path"], log[0]["path"]) << "one key";
    seen.push_back(r["method"].get<std::string>() + " " + std::to_string(r["status"].get<int>()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"PUT 200", "PUT 412", "GET 200", "PUT 200", "PUT 412", "GET 200",
                                            "DELETE 204", "GET 404"}));
  const std::string path = log[0]["path"];
  EXPECT_TRUE(path.starts_with("/bk1/" + prefix_ + "/probe/")) << path;
  EXPECT_TRUE(base::is_valid_session_id(path.substr(path.rfind('/') + 1)));
  EXPECT_EQ(path.size() - path.rfind('/') - 1, 36u);
}

TEST_F(Objects, ProbeCatchesStoresThatBreakAPromise) {
  auto c = client();
  struct Case {
    const char* what;
    json rules;
    std::string expected;  // "false" or the failure text
    bool deleted;
  };
  const std::string network(kNetworkText);
  const Case cases[] = {
      {"ignores If-None-Match", json::array({{{"header", "if-none-match"}, {"action", "ignore_conditions"}}}), "false", true},
      {"ignores If-Match", json::array({{{"header", "if-match"}, {"action", "ignore_conditions"}}}), "false", true},
      {"weak ETag", json::array({{{"method", "GET"}, {"action", "etag"}, {"form", "weak"}}}), "false", true},
      {"no ETag", json::array({{{"method", "GET"}, {"action", "etag"}, {"form", "none"}}}), "false", true},
      {"ETag that never changes", json::array({{{"method", "GET"}, {"action", "etag"}, {"form", "fixed"}}}), "false", true},
      {"refuses the first write", json::array({{{"method", "PUT"}, {"action", "respond"}, {"status", 412}}}), "false", false},
      {"delete refused",
       json::array({{{"method", "DELETE"}, {"action", "respond"}, {"status", 403}, {"body", with_code("AccessDenied")}}}),
       "CONFIG_SYNC_PERMISSION: S3 delete returned HTTP 403 (AccessDenied)", true},
      {"network failure, then delete refused",
       json::array({{{"header", "if-match"}, {"action", "drop"}},
                    {{"method", "DELETE"}, {"action", "respond"}, {"status", 403}}}),
       network + "; probe cleanup also failed: CONFIG_SYNC_PERMISSION: S3 delete returned HTTP 403", true},
      {"object still there after the delete",
       json::array({{{"method", "DELETE"}, {"action", "respond"}, {"status", 204}}}),
       "CONFIG_SYNC_REMOTE: S3 probe cleanup could not be verified", true},
  };
  s3().clear_faults();
  auto wrong = probe_conditional_writes(client("not-the-secret"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message,
            "CONFIG_SYNC_PERMISSION: S3 write returned HTTP 403 (SignatureDoesNotMatch); probe cleanup also failed: "
            "CONFIG_SYNC_PERMISSION: S3 delete returned HTTP 403 (SignatureDoesNotMatch)");

  for (const auto& k : cases) {
    s3().set_faults(k.rules);
    const auto from = s3().mark();
    auto verdict = probe_conditional_writes(c);
    EXPECT_EQ(verdict ? (*verdict ? "true" : "false") : verdict.error().message, k.expected) << k.what;
    bool delete_sent = false;
    for (const auto& r : s3().requests(from)) delete_sent = delete_sent || r["method"] == "DELETE";
    EXPECT_EQ(delete_sent, k.deleted) << k.what;
  }
}

}  // namespace
}  // namespace host::config_sync::transport

#pragma once
// A client of the local S3 (support/local_s3.hpp) for tests that look at or change the bucket
// beside the program under test.
#include <string>

#include "services/config_sync/transport/client.hpp"
#include "support/local_s3.hpp"

namespace host::test {

inline config_sync::transport::S3Client local_s3_client(const std::string& prefix) {
  config_sync::transport::ClientInput in;
  in.endpoint = LocalS3::shared().endpoint();
  in.region = "us-east-1";
  in.bucket = kS3Bucket;
  in.access_key_id = kS3AccessKey;
  in.secret_access_key = kS3Secret;
  in.prefix = prefix;
  in.insecure_endpoints_allowed = true;
  auto client = config_sync::transport::create_s3_client(std::move(in));
  if (!client) throw std::runtime_error(client.error().message);
  return std::move(*client);
}

}  // namespace host::test

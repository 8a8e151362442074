#pragma once
// Proves, on a scratch object, that the bucket keeps the two promises the remote store rests
// on: a create-only write never replaces, and an If-Match replace fails on a stale ETag.
#include "services/config_sync/transport/client.hpp"
#include "core/error/error.hpp"

namespace host::config_sync::transport {

// True when both promises held and the scratch object is gone again; false when the store
// broke one; a failure when a request failed or the clean-up could not be proven.
Result<bool> probe_conditional_writes(const S3Client& client);

}  // namespace host::config_sync::transport

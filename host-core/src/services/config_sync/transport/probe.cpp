/*
 * Creates one freshly named object, checks how the store answers conditional writes on it, and
 * removes it again. probe_conditional_writes makes the object, run_steps returns the verdict, and
 * clean_up follows whether the steps passed or not. The order matters, because each step relies on
 * the body and ETag that the one before it left behind.
 */
#include "services/config_sync/transport/probe.hpp"

#include "core/base/ids.hpp"
#include "services/config_sync/crypto/failure.hpp"
#include "services/config_sync/transport/objects.hpp"

namespace host::config_sync::transport {
namespace {

constexpr std::string_view kFirstBody = "probe-one";
// Sent only with writes the store has to refuse, so it must never turn up in the object.
constexpr std::string_view kRefusedBody = "must-not-replace";
constexpr std::string_view kSecondBody = "probe-two";

// The verdict of the conditional steps, or the first failure among them.
Result<bool> run_steps(const S3Client& client, const std::string& key) {
  auto refused = put_object_if_absent(client, key, std::string(kRefusedBody));
  if (!refused) return refused;
  if (*refused) return false;  // the store replaced an existing object

  auto first = get_object(client, key);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first || !(*first)->etag || (*first)->body != kFirstBody) return false;
  // Kept because it serves twice: as the matching condition now, and as the stale one once the
  // replace has gone through.
  const std::string etag1 = *(*first)->etag;

  auto replaced = put_object_if_match(client, key, std::string(kSecondBody), etag1);
  if (!replaced) return replaced;
  if (!*replaced) return false;

  auto stale = put_object_if_match(client, key, std::string(kRefusedBody), etag1);
  if (!stale) return stale;
  if (*stale) return false;  // the store ignored a stale If-Match

  auto second = get_object(client, key);
  if (!second) return std::unexpected(std::move(second.error()));
  if (!*second || !(*second)->etag) return false;
  // The new body alone is not enough. If the ETag stayed the same, a later If-Match could not tell
  // the two contents apart.
  return (*second)->body == kSecondBody && *(*second)->etag != etag1;
}

Status clean_up(const S3Client& client, const std::string& key) {
  if (auto deleted = delete_object(client, key); !deleted) return deleted;
  // The delete's own answer is not taken as proof; only a read that finds nothing is.
  auto left = get_object(client, key);
  if (!left) return std::unexpected(std::move(left.error()));
  if (*left) return sync_fail("CONFIG_SYNC_REMOTE: S3 probe cleanup could not be verified");
  return {};
}

}  // namespace

Result<bool> probe_conditional_writes(const S3Client& client) {
  const std::string key = "probe/" + base::new_random_uuid();
  auto created = put_object_if_absent(client, key, std::string(kFirstBody));
  if (created && !*created) return false;  // nothing was written, so nothing to clean up

  // A failed create still leads to clean_up, since the store may have written the object before
  // the request was seen to fail.
  Result<bool> verdict = created ? run_steps(client, key) : Result<bool>(std::unexpected(std::move(created.error())));
  auto cleaned = clean_up(client, key);
  if (verdict && cleaned) return verdict;
  // Even a false verdict gives way to the clean-up failure, because an object may have been left
  // behind.
  if (verdict) return std::unexpected(std::move(cleaned.error()));
  if (cleaned) return verdict;
  return sync_fail(verdict.error().message + "; probe cleanup also failed: " + cleaned.error().message);
}

}  // namespace host::config_sync::transport

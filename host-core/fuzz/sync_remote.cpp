// What configuration sync reads back from a bucket or its own sealed files, chosen by the
// first byte: the remote head with its checks and the head that would follow it, a revision
// manifest with the checks a downloaded revision meets, and the pending bundle's text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/config_sync/engine/record_io.hpp"
#include "services/config_sync/engine_remote/remote_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace r = host::config_sync::engine_remote;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto head = r::parse_remote_head(text)) {
        if (r::check_remote_head(*head)) (void)r::next_remote_head("rev-next", *head);
        (void)r::encode_remote_head(*head);
      }
      break;
    case 1:
      if (auto revision = r::parse_revision_manifest(text)) {
        auto copy = *revision;
        (void)r::accept_remote_revision(copy, revision->revisionId);
        (void)r::encode_revision_manifest(*revision);
      }
      break;
    default:
      if (auto bundle = host::config_sync::engine::deserialize_pending_bundle(text))
        (void)host::config_sync::engine::write_pending_bundle_text(*bundle);
      break;
  }
  return 0;
}

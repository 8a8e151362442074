/*
 * Turns a failed run into stored back-off state and supplies the random byte for its jitter.
 */
#include "services/config_sync/coordinator/retry.hpp"


#include "core/base/ids.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/config_sync/engine/times.hpp"

namespace host::config_sync::coordinator {

void record_run_failure(records::StoredConfig& settings, const Error& error, std::int64_t now_ms,
                        std::uint8_t random_byte) {
  engine::record_sync_error(settings, error);
  const std::uint32_t count = settings.retryCount >= kMaxRetryCount ? kMaxRetryCount : settings.retryCount + 1;
  settings.retryCount = count;
  // For count 3 and byte 200 this is 8 + 4 = 12 s; at the cap of 8 it is 256 to 262 s.
  const std::int64_t delay_s = (std::int64_t{1} << count) + random_byte % 7;
  settings.nextRetryAt = engine::sync_time_text(now_ms + delay_s * 1000);
}

std::uint8_t random_byte() {
  const std::string uuid = base::new_random_uuid();
  // Two hex digits give 0 to 255.
  return static_cast<std::uint8_t>(std::stoul(uuid.substr(0, 2), nullptr, 16));
}

}  // namespace host::config_sync::coordinator

/*
 * Rewrites the clock's UTC text for sync records.
 */
#include "services/config_sync/engine/times.hpp"

#include "core/base/clock.hpp"

namespace host::config_sync::engine {

std::string sync_time_text(std::int64_t ms) {
  // The clock's form is "YYYY-MM-DDTHH:MM:SS.mmmZ".
  std::string text = base::format_rfc3339_ms(ms);
  text.pop_back();
  // "05.000Z" ends as "05+00:00", but "05.120Z" as "05.120+00:00".
  if (text.ends_with(".000")) text.resize(text.size() - 4);
  return text + "+00:00";
}

}  // namespace host::config_sync::engine

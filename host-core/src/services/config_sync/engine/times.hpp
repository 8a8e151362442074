#pragma once
// Config-sync times: RFC 3339 in UTC with the offset "+00:00" (never "Z") and no fraction
// digits for a whole second, else three.
#include <cstdint>
#include <string>

namespace host::config_sync::engine {

std::string sync_time_text(std::int64_t ms);

}  // namespace host::config_sync::engine

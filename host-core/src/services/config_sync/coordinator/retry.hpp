#pragma once
// What a failed run leaves in the settings: its error, one more failure in a row (at most
// eight) and the earliest time of the next automatic attempt, 2^count seconds plus 0 to 6
// seconds of jitter so that devices that failed together do not retry together.
#include <cstdint>

#include "core/error/error.hpp"
#include "core/records/config_sync_engine.hpp"

namespace host::config_sync::coordinator {

inline constexpr std::uint32_t kMaxRetryCount = 8;

// `random_byte` is any uniform byte; only its value modulo 7 is used.
void record_run_failure(records::StoredConfig& settings, const Error& error, std::int64_t now_ms,
                        std::uint8_t random_byte);

// The first byte of a fresh random UUID.
std::uint8_t random_byte();

}  // namespace host::config_sync::coordinator

#pragma once
// Milliseconds since the Unix epoch, the time form of every *_at column.
#include <chrono>
#include <cstdint>

namespace host::db {

inline std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace host::db

/*
 * Builds the error for oversized note content; the caller supplies the limit.
 */
#include "domain/memory_tool/limits.hpp"

#include <string>

namespace host::memory_tool {

Error content_exceeds_error(std::size_t limit) {
  return Error::invalid_argument("content exceeds " + std::to_string(limit) + " bytes");
}

}  // namespace host::memory_tool

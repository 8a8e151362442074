#pragma once
// Configuration sync failures: texts of the form "CONFIG_SYNC_<CLASS>: sentence", whose class
// the request layer reads back for the answer's errorCode and integer.
#include <string>
#include <utility>

#include "core/error/error.hpp"

namespace host::config_sync {

inline Error sync_error(std::string text) { return Error(ErrorCode::config_sync, std::move(text)); }
inline std::unexpected<Error> sync_fail(std::string text) { return std::unexpected(sync_error(std::move(text))); }

}  // namespace host::config_sync

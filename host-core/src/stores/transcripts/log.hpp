/*
 * Gives the code of this namespace its logger, fetched by one target name.
 */
#pragma once
#include "core/logging/logging.hpp"

namespace host::transcripts {

inline constexpr std::string_view kLogTarget = "yorl_vode_host_core::transcripts";

inline std::shared_ptr<spdlog::logger> logger() { return logging::get(kLogTarget); }

}  // namespace host::transcripts

#pragma once
// Where a session's files live: <data directory>/sessions/<id><suffix>.
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace host::transcripts {

inline constexpr std::string_view kTranscriptSuffix = ".jsonl";
inline constexpr std::string_view kTranscriptTempSuffix = ".jsonl.tmp";
inline constexpr std::string_view kRevisionsSuffix = ".revisions.jsonl";
inline constexpr std::string_view kInflightSuffix = ".inflight.json";
inline constexpr std::string_view kInflightTempSuffix = ".inflight.json.tmp";

// <data directory>/sessions
std::string sessions_dir(const std::string& data_dir);

// The file of a session; refuses an id that could name anything else.
Result<std::string> session_file_path(const std::string& data_dir, std::string_view session_id,
                                      std::string_view suffix);

}  // namespace host::transcripts

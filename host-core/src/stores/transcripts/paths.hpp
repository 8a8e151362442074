#pragma once
// Where a session's files live: <data directory>/sessions/<id><suffix>.
#include <memory>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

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

// session_file_path, once no symbolic link stands between the data directory and the file
// ("sessions" or the file itself): a read or write through one would reach outside.
Result<std::string> checked_session_file(const std::string& data_dir, std::string_view session_id,
                                         std::string_view suffix, fs::Filesystem& fs);

}  // namespace host::transcripts

#pragma once
// The sessions whose files this run of the host has written, one id a line in
// <data>/sessions-written.log. A run starts the log empty, adds an id (flushed) before the
// first write to that session's files, and removes the log at a clean stop. A start after a
// crash then checks the sessions the log names, not every transcript; with no log at all (a
// folder an older host wrote) it checks every one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace host::transcripts {

inline constexpr std::string_view kWrittenLogName = "sessions-written.log";

// Adds the id unless this process already did since the log was last cleared.
Status note_transcript_written(const std::string& data_dir, std::string_view session_id,
                               fs::Filesystem& fs = fs::real());

// checked_session_file for a write: the session is noted in the log before its path is given.
Result<std::string> session_file_for_write(const std::string& data_dir, std::string_view session_id,
                                           std::string_view suffix, fs::Filesystem& fs);

// The valid ids the log names, sorted and unique; none when there is no log. A line cut by a
// crash is not an id and is skipped.
Result<std::optional<std::vector<std::string>>> read_written_log(const std::string& data_dir,
                                                                 fs::Filesystem& fs = fs::real());

// Makes the log empty for a run that starts; forgets what this process noted.
Status start_written_log(const std::string& data_dir, fs::Filesystem& fs = fs::real());

// Removes the log at a clean stop; forgets what this process noted.
Status end_written_log(const std::string& data_dir, fs::Filesystem& fs = fs::real());

}  // namespace host::transcripts

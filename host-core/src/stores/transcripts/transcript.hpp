#pragma once
// A session's transcript file <id>.jsonl: a header line, then message and compaction
// lines. Appends are single durable writes; whole rewrites go through a temporary sibling.
// It owns the files under <data>/sessions/. Callers need not hold the HostState lock:
// writes made inside a request are staged (write_scope.hpp) and committed after the handler
// returns. A failed append is cut back, so a reader never meets a partial line.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/transcript.hpp"

namespace host::transcripts {

struct LoadResult {
  std::vector<records::MessageRecord> messages;
  std::vector<records::CompactionRecord> compactions;
};

// Appends one line (and the header first when the file is new). The line goes out in one
// write, after the header or the newline that ends a torn last line, and is flushed to disk before the call returns; a failed write or flush takes the
// file back to what it held before.
Status append_lines(const std::string& path, const std::optional<std::string>& header, std::string line,
                    fs::Filesystem& fs = fs::real());

Status append_messages(const std::string& data_dir, std::string_view session_id, std::string_view created_at,
                       const records::MessageRecord& record, fs::Filesystem& fs = fs::real());
Status append_compaction(const std::string& data_dir, std::string_view session_id, std::string_view created_at,
                         const records::CompactionRecord& record, fs::Filesystem& fs = fs::real());

// Replaces the whole transcript: header, every message line, then every compaction line.
Status write_transcript(const std::string& data_dir, std::string_view session_id, std::string_view created_at,
                        const std::vector<records::MessageRecord>& messages,
                        const std::vector<records::CompactionRecord>& compactions, fs::Filesystem& fs = fs::real());

// Replaces the line(s) of the record's id with the record. False when the transcript
// has no line of that id (nothing is written then).
Result<bool> rewrite_transcript(const std::string& data_dir, std::string_view session_id,
                                const records::MessageRecord& record, fs::Filesystem& fs = fs::real());

// Every message and compaction line that decodes; damaged lines are skipped with a warning.
Result<LoadResult> load_transcript(const std::string& data_dir, std::string_view session_id,
                                   fs::Filesystem& fs = fs::real());
Result<std::vector<records::MessageRecord>> load_messages(const std::string& data_dir, std::string_view session_id,
                                                          fs::Filesystem& fs = fs::real());
Result<std::vector<records::CompactionRecord>> load_compactions(const std::string& data_dir,
                                                                std::string_view session_id,
                                                                fs::Filesystem& fs = fs::real());

// The record of the last complete line when that line is a message that decodes, else none.
// Reads from the end of the file only.
Result<std::optional<records::MessageRecord>> read_last_message(const std::string& data_dir,
                                                                std::string_view session_id,
                                                                fs::Filesystem& fs = fs::real());

// Ids of the sessions that have a transcript, sorted.
Result<std::vector<std::string>> list_transcript_ids(const std::string& data_dir, fs::Filesystem& fs = fs::real());

// The transcripts and the in-flight checkpoints of the sessions folder, from one listing.
struct SessionFolderIds {
  std::vector<std::string> transcripts;
  std::vector<std::string> checkpoints;
};
Result<SessionFolderIds> list_session_folder_ids(const std::string& data_dir, fs::Filesystem& fs = fs::real());

// Deletes every file of a session; failures are only logged.
void remove_session_files(const std::string& data_dir, std::string_view session_id, fs::Filesystem& fs = fs::real());

// Ids in the sessions folder whose file name is <id><suffix>, sorted.
Result<std::vector<std::string>> list_ids_with_suffix(const std::string& data_dir, std::string_view suffix,
                                                      fs::Filesystem& fs);

}  // namespace host::transcripts

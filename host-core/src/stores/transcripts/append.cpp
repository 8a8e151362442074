/*
 * Appends one record as a whole line to a session's transcript and tries to undo the append when a
 * step fails. The two public entry points for records check the id and format the line, then share
 * one helper that finds the path and supplies the header; append_lines does the file work. Rolling
 * back relies on the size seen before the write, so no other writer may append to the same file
 * meanwhile.
 */
#include "stores/transcripts/line_text.hpp"
#include "stores/transcripts/paths.hpp"
#include "stores/transcripts/session_id.hpp"
#include "stores/transcripts/transcript.hpp"
#include "stores/transcripts/written_log.hpp"

namespace host::transcripts {
namespace {

// Takes a failed append back so no partial line is left for the next reader to trip on.
void roll_back(fs::Filesystem& fs, const std::string& path, bool existed, std::uint64_t size) {
  // Results are dropped so that the caller still reports the error that caused the rollback.
  if (existed) {
    (void)fs.truncate(path, size);
  } else {
    (void)fs.unlink(path);
  }
}

// The line arrives as a Result so that a formatting failure ends here, before append_lines writes
// anything.
Status append_line_to(const std::string& data_dir, std::string_view session_id, std::string_view created_at,
                      Result<std::string> line, std::string_view context, fs::Filesystem& fs) {
  auto path = session_file_for_write(data_dir, session_id, kTranscriptSuffix, fs);
  if (!path) return std::unexpected(path.error());
  if (!line) return std::unexpected(line.error());
  if (auto st = append_lines(*path, format_header_line(session_id, created_at), std::move(*line), fs); !st)
    return std::unexpected(std::move(st.error()).context(std::string(context) + " " + *path));
  return {};
}

}  // namespace

Status append_lines(const std::string& path, const std::optional<std::string>& header, std::string line,
                    fs::Filesystem& fs) {
  const std::string folder = fs::parent_of(path);
  if (auto st = fs::create_dirs(fs, folder); !st) return st;
  // Taken before the file is opened for writing, since the rollback needs to know the earlier
  // state.
  const fs::FileInfo before = fs.stat(path, false);
  const bool existed = before.exists;

  // What goes before the line is written first, so a big line is written from where it stands.
  std::string prefix;
  // With 120 bytes on disk, byte 119 is read; if it is "}", the prefix becomes "\n". A rollback to
  // 120 takes that newline away too. An existing empty file gets neither a newline nor a header.
  if (existed && before.size > 0) {
    // A torn last line (no "\n") stays a line of its own.
    auto reader = fs.open_read(path, false);
    if (!reader) return std::unexpected(reader.error());
    char last = '\n';
    auto got = (*reader)->read_at(&last, 1, before.size - 1);
    if (!got) return std::unexpected(got.error());
    if (*got == 1 && last != '\n') prefix += '\n';
  }
  if (!existed && header) {
    prefix += *header;
    prefix += '\n';
  }
  line += '\n';

  auto file = fs.open_write(path, false, false);
  if (!file) return std::unexpected(file.error());
  Status written = prefix.empty() ? Status{} : (*file)->append(prefix);
  if (written) written = (*file)->append(line);
  if (auto st = written; !st) {
    (void)(*file)->close();
    roll_back(fs, path, existed, before.size);
    return st;
  }
  // Success is reported only after the sync, so a failed flush also takes the line back.
  if (auto st = (*file)->sync(); !st) {
    (void)(*file)->close();
    roll_back(fs, path, existed, before.size);
    return std::unexpected(std::move(st.error()).context("flush " + path));
  }
  if (auto st = (*file)->close(); !st) {
    roll_back(fs, path, existed, before.size);
    return st;
  }
  if (!existed) {
    // A new file's name is durable only once its folder is.
    if (auto st = fs.sync_dir(folder); !st) {
      roll_back(fs, path, existed, before.size);
      return std::unexpected(std::move(st.error()).context("flush " + folder));
    }
  }
  return {};
}

Status append_messages(const std::string& data_dir, std::string_view session_id, std::string_view created_at,
                       const records::MessageRecord& record, fs::Filesystem& fs) {
  // Checked before the record is formatted and before the id becomes part of a path.
  if (auto st = check_session_id(session_id); !st) return st;
  return append_line_to(data_dir, session_id, created_at, format_message_line(record), "append transcript", fs);
}

Status append_compaction(const std::string& data_dir, std::string_view session_id, std::string_view created_at,
                         const records::CompactionRecord& record, fs::Filesystem& fs) {
  if (auto st = check_session_id(session_id); !st) return st;
  return append_line_to(data_dir, session_id, created_at, format_compaction_line(record), "append compaction", fs);
}

}  // namespace host::transcripts

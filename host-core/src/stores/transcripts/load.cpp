/*
 * Loads a session's transcript into records, lists the ids that have files in the sessions folder,
 * and removes a session's files. Loading takes each line through trimming, UTF-8 repair, the type
 * scan and then the parser for that type; a line that fails is logged and skipped, while a failed
 * read ends the load with an error. The listings filter file names by suffix and id rule and sort
 * the result. Removal is best effort: its failures go to the log and not to the caller.
 */
#include <algorithm>

#include "core/base/ids.hpp"
#include "core/base/trim.hpp"
#include "stores/transcripts/lines.hpp"
#include "stores/transcripts/log.hpp"
#include "stores/transcripts/paths.hpp"
#include "stores/transcripts/transcript.hpp"

namespace host::transcripts {

Result<LoadResult> load_transcript(const std::string& data_dir, std::string_view session_id, fs::Filesystem& fs) {
  auto path = checked_session_file(data_dir, session_id, kTranscriptSuffix, fs);
  if (!path) return std::unexpected(path.error());
  LoadResult out;
  // A session without a file loads as an empty result, not as an error.
  if (!fs.stat(*path, false).exists) return out;
  auto file = fs.open_read(*path, false);
  if (!file) return std::unexpected(std::move(file.error()).context("read " + *path));
  LineReader reader(**file);
  std::string line;
  std::string repaired;
  for (;;) {
    auto more = reader.next(line);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // One damaged byte must not make the whole session unreadable, nor cost the line.
    std::string_view text = line_text(base::trim_ascii_end(line), repaired);
    if (!repaired.empty())
      logger()->warn("reading a transcript line that is not UTF-8 with replacement characters path={}", *path);
    // None covers blank lines, broken JSON and type names that are not known, so each of these is
    // logged and skipped.
    std::optional<LineType> type = classify_line(text);
    if (!type) {
      logger()->warn("skipping unparseable transcript line path={}", *path);
      continue;
    }
    // Session, revision and live revision lines match neither branch and are passed over without a
    // warning. Records keep their file order within each list, but the order between messages and
    // compactions is not kept.
    if (*type == LineType::Compaction) {
      auto record = records::parse_compaction_record(text);
      if (!record) {
        logger()->warn("skipping invalid compaction line path={} error={}", *path, record.error());
        continue;
      }
      out.compactions.push_back(std::move(*record));
    } else if (*type == LineType::Message) {
      auto record = records::parse_message_record(text);
      if (!record) {
        logger()->warn("skipping invalid message line path={} error={}", *path, record.error());
        continue;
      }
      out.messages.push_back(std::move(*record));
    }
  }
  return out;
}

// Reads and parses the whole transcript, compactions included, and then drops those; a caller that
// needs both lists should call load_transcript once.
Result<std::vector<records::MessageRecord>> load_messages(const std::string& data_dir, std::string_view session_id,
                                                          fs::Filesystem& fs) {
  auto loaded = load_transcript(data_dir, session_id, fs);
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->messages);
}

Result<std::vector<records::CompactionRecord>> load_compactions(const std::string& data_dir,
                                                                std::string_view session_id, fs::Filesystem& fs) {
  auto loaded = load_transcript(data_dir, session_id, fs);
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->compactions);
}

namespace {

// The names in the sessions folder, or none when there is no folder.
Result<std::vector<std::string>> session_folder_names(const std::string& data_dir, fs::Filesystem& fs) {
  const std::string folder = sessions_dir(data_dir);
  if (!fs.stat(folder).exists) return std::vector<std::string>{};
  auto names = fs.list_names(folder);
  if (!names) return std::unexpected(std::move(names.error()).context("read " + folder));
  return names;
}

// Adds the id of `name` when it is <id><suffix>.
void add_id_with_suffix(std::vector<std::string>& ids, std::string_view name, std::string_view suffix) {
  // The suffix is cut off before the id check: "abc.jsonl" with ".jsonl" leaves "abc".
  if (!name.ends_with(suffix)) return;
  std::string_view id = name.substr(0, name.size() - suffix.size());
  // "<id>.revisions.jsonl" and the temporaries fail the id rule, so they never count.
  if (base::is_valid_session_id(id)) ids.emplace_back(id);
}

}  // namespace

Result<std::vector<std::string>> list_ids_with_suffix(const std::string& data_dir, std::string_view suffix,
                                                      fs::Filesystem& fs) {
  auto names = session_folder_names(data_dir, fs);
  if (!names) return std::unexpected(names.error());
  std::vector<std::string> ids;
  for (const auto& name : *names) add_id_with_suffix(ids, name, suffix);
  // Sorted so that the result does not depend on the order in which the folder lists its names.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Fills both lists from one reading of the folder. A name lands in at most one of them, since
// "abc.inflight.json" does not end in ".jsonl". An id may stand among the checkpoints without
// having a transcript.
Result<SessionFolderIds> list_session_folder_ids(const std::string& data_dir, fs::Filesystem& fs) {
  auto names = session_folder_names(data_dir, fs);
  if (!names) return std::unexpected(names.error());
  SessionFolderIds out;
  for (const auto& name : *names) {
    add_id_with_suffix(out.transcripts, name, kTranscriptSuffix);
    add_id_with_suffix(out.checkpoints, name, kInflightSuffix);
  }
  std::sort(out.transcripts.begin(), out.transcripts.end());
  std::sort(out.checkpoints.begin(), out.checkpoints.end());
  return out;
}

Result<std::vector<std::string>> list_transcript_ids(const std::string& data_dir, fs::Filesystem& fs) {
  return list_ids_with_suffix(data_dir, kTranscriptSuffix, fs);
}

void remove_session_files(const std::string& data_dir, std::string_view session_id, fs::Filesystem& fs) {
  // The id becomes part of the paths to unlink, so it has to pass the id rule before any path is
  // built.
  if (!base::is_valid_session_id(session_id)) return;
  // Through a linked "sessions" folder the removals would reach outside the data directory.
  if (auto st = fs::check_no_links(fs, data_dir, "sessions"); !st) {
    logger()->warn("transcript cleanup failed error={}", st.error().chain());
    return;
  }
  // Temporaries of the transcript and its layout go before the transcript itself. A new kind of
  // session file needs its suffix added here, or it stays behind when the session is removed.
  static constexpr std::string_view kSuffixes[] = {
      ".jsonl.tmp",       ".jsonl.layout", ".jsonl.layout.tmp", ".layout.tmp",
      ".jsonl",           ".revisions.jsonl", ".inflight.json.tmp", ".inflight.json",
  };
  const std::string base = sessions_dir(data_dir) + "/" + std::string(session_id);
  for (auto suffix : kSuffixes) {
    const std::string path = base + std::string(suffix);
    // Most sessions lack some of these files, so a missing one is skipped without a warning. A
    // failed unlink is logged and the loop goes on to the remaining suffixes.
    if (!fs.stat(path, false).exists) continue;
    if (auto st = fs.unlink(path); !st) logger()->warn("transcript cleanup failed path={} error={}", path, st.error().chain());
  }
}

}  // namespace host::transcripts

#include "stores/transcripts/written_log.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/base/ids.hpp"
#include "stores/transcripts/paths.hpp"
#include "stores/transcripts/transcript.hpp"

namespace host::transcripts {
namespace {

std::string log_path(const std::string& data_dir) { return data_dir + "/" + std::string(kWrittenLogName); }

// Per data folder, the ids already in its log; guarded by `noted_mutex`. Held across the
// append, so two first writes of one session add one line.
std::mutex noted_mutex;
std::unordered_map<std::string, std::unordered_set<std::string>>& noted() {
  static std::unordered_map<std::string, std::unordered_set<std::string>> ids;
  return ids;
}

}  // namespace

Status note_transcript_written(const std::string& data_dir, std::string_view session_id, fs::Filesystem& fs) {
  std::lock_guard lock(noted_mutex);
  auto& ids = noted()[data_dir];
  if (ids.contains(std::string(session_id))) return {};
  const std::string path = log_path(data_dir);
  if (auto st = append_lines(path, std::nullopt, std::string(session_id), fs); !st)
    return std::unexpected(std::move(st.error()).context("note session written " + path));
  ids.emplace(session_id);
  return {};
}

Result<std::string> session_file_for_write(const std::string& data_dir, std::string_view session_id,
                                           std::string_view suffix, fs::Filesystem& fs) {
  auto path = checked_session_file(data_dir, session_id, suffix, fs);
  if (!path) return path;
  if (auto st = note_transcript_written(data_dir, session_id, fs); !st) return std::unexpected(st.error());
  return path;
}

Result<std::optional<std::vector<std::string>>> read_written_log(const std::string& data_dir,
                                                                 fs::Filesystem& fs) {
  const std::string path = log_path(data_dir);
  if (!fs.stat(path, false).exists) return std::optional<std::vector<std::string>>();
  auto text = fs.read_file(path, false);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> ids;
  std::string_view rest = *text;
  // Only lines that end: the last one may have been cut by the crash.
  for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (base::is_valid_session_id(line)) ids.emplace_back(line);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return std::optional(std::move(ids));
}

Status start_written_log(const std::string& data_dir, fs::Filesystem& fs) {
  std::lock_guard lock(noted_mutex);
  noted().erase(data_dir);
  const std::string path = log_path(data_dir);
  // Not flushed: a log lost to a power cut means every transcript is checked, and old lines
  // brought back by one mean a few sessions checked for nothing.
  auto file = fs.open_write(path, true, false);
  if (!file) return std::unexpected(std::move(file.error()).context("start " + path));
  return (*file)->close();
}

Status end_written_log(const std::string& data_dir, fs::Filesystem& fs) {
  std::lock_guard lock(noted_mutex);
  noted().erase(data_dir);
  const std::string path = log_path(data_dir);
  if (!fs.stat(path, false).exists) return {};
  return fs.unlink(path);
}

}  // namespace host::transcripts

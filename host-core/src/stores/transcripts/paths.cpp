/*
 * Builds the paths of session files and refuses an id that fails its check before it is joined
 * into a path.
 */
#include "stores/transcripts/paths.hpp"

#include "stores/transcripts/session_id.hpp"

namespace host::transcripts {

std::string sessions_dir(const std::string& data_dir) { return data_dir + "/sessions"; }

Result<std::string> session_file_path(const std::string& data_dir, std::string_view session_id,
                                      std::string_view suffix) {
  if (auto st = check_session_id(session_id); !st) return std::unexpected(st.error());
  std::string path = sessions_dir(data_dir);
  path += '/';
  path += session_id;
  path += suffix;
  return path;
}

Result<std::string> checked_session_file(const std::string& data_dir, std::string_view session_id,
                                         std::string_view suffix, fs::Filesystem& fs) {
  auto path = session_file_path(data_dir, session_id, suffix);
  if (!path) return path;
  // The link check takes the path relative to the data directory, so this must name the same file
  // as `path`: for id "abc" and ".jsonl" it is "sessions/abc.jsonl".
  std::string relative = "sessions/";
  relative += session_id;
  relative += suffix;
  if (auto st = fs::check_no_links(fs, data_dir, relative); !st) return std::unexpected(st.error());
  return path;
}

}  // namespace host::transcripts

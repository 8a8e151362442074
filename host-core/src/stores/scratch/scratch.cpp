#include "stores/scratch/scratch.hpp"

#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "core/logging/logging.hpp"

namespace host::scratch {
namespace {

spdlog::logger& log() {
  static const auto logger = logging::get(kLogTarget);
  return *logger;
}

}  // namespace

std::optional<std::string> session_scratch_dir(const std::string& data_dir, std::string_view session_id) {
  if (!base::is_valid_session_id(session_id)) return std::nullopt;
  return data_dir + "/scratch/" + std::string(session_id);
}

void remove_session_scratch(const std::string& data_dir, std::string_view session_id, fs::Filesystem& fs) {
  auto dir = session_scratch_dir(data_dir, session_id);
  if (!dir || !fs.stat(*dir, false).exists) return;
  // A linked "scratch" would make the removal reach outside the data directory.
  if (auto st = fs::check_no_links(fs, data_dir, "scratch"); !st) {
    log().warn("scratch cleanup failed path={} error={}", base::path_text(*dir), st.error().chain());
    return;
  }
  if (auto st = fs.remove_tree(*dir); !st) {
    log().warn("scratch cleanup failed path={} error={}", base::path_text(*dir), st.error().chain());
  }
}

void sweep_scratch_dirs(const std::string& data_dir, const std::set<std::string>& live_session_ids,
                        fs::Filesystem& fs) {
  const std::string root = data_dir + "/scratch";
  if (!fs.stat(root, false).exists) return;
  // Only a real folder of the data directory is swept: through a link the sweep would empty
  // whatever folder it points at.
  if (auto st = fs::check_real_folder(fs, data_dir, "scratch"); !st) {
    log().warn("scratch sweep skipped error={}", st.error().chain());
    return;
  }
  auto entries = fs.list_dir(root);
  if (!entries) return;
  const std::int64_t now_ms = base::now_ms();
  for (const auto& entry : *entries) {
    const std::string path = root + "/" + entry.name;
    if (!fs.stat(path, true).is_dir) continue;
    // The entry's own time: for a link that is the link's, never its target's.
    auto own = fs.stat(path, false);
    if (!own.exists) continue;
    const bool old = now_ms - own.mtime_ms > kMaxIdleMs;
    const bool live = live_session_ids.contains(base::path_text(entry.name));
    if (live && !old) continue;
    if (auto st = fs.remove_tree(path); !st) {
      log().warn("scratch sweep failed path={} error={}", base::path_text(path), st.error().chain());
    }
  }
}

Result<nlohmann::json> get_scratch_path(const std::string& data_dir, const std::string& session_id) {
  auto dir = session_scratch_dir(data_dir, session_id);
  if (!dir) return std::unexpected(Error::invalid_params("invalid session id"));
  return nlohmann::json{{"path", base::path_text(*dir)}};
}

}  // namespace host::scratch

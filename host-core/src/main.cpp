// yorl-work-host-core: the agent's local back end, driven over stdin/stdout.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/utf8.hpp"
#include "services/data_relocation/data_relocation.hpp"
#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/logging/logging.hpp"
#include "methods/methods.hpp"
#include "core/platform/process_tree.hpp"
#include "core/platform/pty_keeper.hpp"
#include "domain/plugins/marketplace/marketplace.hpp"
#include "stores/review/meta.hpp"
#include "stores/review/rollback.hpp"
#include "rpc/transport/line_io.hpp"
#include "rpc/serve.hpp"
#include "stores/scratch/scratch.hpp"
#include "domain/sessions/rows.hpp"
#include "services/state/host_state.hpp"
#include "tools/shell/runner_child.hpp"

namespace {

using host::Error;
using host::Status;

// The folders every data directory has, created in this order.
constexpr const char* kDataFolders[] = {"logs", "plugins/installed", "plugins/data", "plugins/market",
                                        "plugins/cache/download", "cache", "scratch"};

// Runner mode is decided before logging exists: the runner writes nothing of its own
// unless it fails.
void run_runner_mode_if_asked(int argc, char** argv) {
  // First: a terminal's own arguments follow the keeper's switch and may hold anything.
  if (argc >= 3 && argv[1] == host::platform::kPtyKeeperArg) host::platform::run_pty_keeper(argv + 2);
  host::tools::shell::RunnerChannels channels;
  if (host::tools::shell::is_runner_mode(argc, argv, channels)) host::tools::shell::run_shell_runner_child(channels);
}

std::string data_directory() {
  // Taken as given (not trimmed, not checked) when it is text at all.
  if (const char* dir = std::getenv("YORL_VODE_DATA_DIR"); dir && host::base::is_valid_utf8(dir)) return dir;
  return host::state::home_folder().value_or(".") + "/.yorl-work";
}

// Takes group and others off an entry (never a link); true when it had anything for them.
bool make_private(host::fs::Filesystem& fs, const std::string& path) {
  const auto info = fs.stat(path, false);
  if (!info.exists || info.is_symlink || (info.mode & 077) == 0) return false;
  if (auto st = fs.set_mode(path, info.mode & ~077u); !st)
    host::logging::get(host::logging::kHostTarget)->warn("data folder not made private path={} error={}", path,
                                                         st.error().message);
  return true;
}

// The data folder holds the user's conversations and copies of their files: it is private
// (0700), and so is what the host creates in it. A folder an older host left open (it holds
// the database) is closed with its first level; an empty name is the working folder, which is
// not the host's to change.
Status create_data_folders(const std::string& data_dir) {
  auto& fs = host::fs::real();
  if (!data_dir.empty()) {
    if (auto st = host::fs::create_dirs(fs, data_dir); !st) return st;
    if (make_private(fs, data_dir) && fs.stat(data_dir + "/kiv.sqlite", false).exists) {
      auto entries = fs.list_dir(data_dir);
      for (const auto& e : entries ? *entries : std::vector<host::fs::DirEntry>{}) make_private(fs, data_dir + "/" + e.name);
    }
  }
  for (const char* folder : kDataFolders) {
    const std::string path = data_dir.empty() ? folder : data_dir + "/" + folder;
    if (auto st = host::fs::create_dirs(fs, path); !st) return st;
    if (!data_dir.empty()) make_private(fs, path);
  }
  return {};
}

// Scratch folders and review snapshots of sessions that no longer exist. Only the sessions
// that have such a folder are looked up, so start-up does not grow with the number of
// sessions. When one cannot be looked up nothing is swept: a session missing from the live
// set would lose its folders.
void sweep_dead_session_folders(host::state::SharedState& shared, const std::string& data_dir) {
  auto guard = shared.lock();
  auto& fs = host::fs::real();
  std::set<std::string> candidates;
  if (auto entries = fs.list_dir(data_dir + "/scratch"))
    for (const auto& e : *entries) candidates.insert(host::base::path_text(e.name));
  if (auto entries = fs.list_dir(data_dir + "/" + std::string(host::review::kSnapshotRoot)))
    for (const auto& e : *entries) candidates.insert(e.name);
  std::set<std::string> live;
  for (const auto& id : candidates) {
    auto exists = host::sessions::live_session_exists((*guard)->db, id);
    if (!exists) return;
    if (*exists) live.insert(id);
  }
  host::scratch::sweep_scratch_dirs(data_dir, live);
  host::review::sweep_snapshots(data_dir, live);
}

Status run_host(int argc, char** argv) {
  // Data relocation is decided first, before logging exists.
  auto relocation = host::data_relocation::run_relocation_mode(argc, argv);
  if (!relocation) return std::unexpected(relocation.error());
  if (*relocation == host::data_relocation::Handled::yes) return {};

  run_runner_mode_if_asked(argc, argv);
  // A shell runner that its own command killed sets its tree free: the orphans come back here,
  // where the run that owned them ends them, not to the system's init.
  host::platform::become_subreaper();

  host::logging::init();
  const std::string data_dir = data_directory();
  if (auto st = create_data_folders(data_dir); !st) return st;

  auto built = host::state::build_host_state(data_dir);
  if (!built) return std::unexpected(built.error());
  auto shared = std::make_shared<host::state::SharedState>(std::move(*built));
  host::logging::get(host::logging::kHostTarget)->info("host-core starting path={}", data_dir);

  sweep_dead_session_folders(*shared, data_dir);
  host::data_relocation::sweep_relocation_leftovers(host::fs::real(), data_dir);

  // The first catalog fetch can take curl's whole 30 s: other requests are answered meanwhile,
  // the plug-in and market ones once the catalog is written, and shutdown stops it.
  std::jthread catalog_seed;
  if (!host::fs::real().stat(data_dir + "/plugins/market/catalog.json").exists) {
    shared->market_seed().close();
    catalog_seed = std::jthread([data_dir, shared](std::stop_token stop) {
      host::plugins::marketplace::seed_fallback_catalog(data_dir, stop);
      shared->market_seed().open();
    });
  }

  const host::rpc::MethodTable table = host::methods::build_method_table();
  if (!table.status()) return std::unexpected(table.status().error());
  if (auto served = host::rpc::serve_stdio(table, shared); !served) return host::fail(served.error());
  return {};
}

void write_exit_report(const Error& error) {
  std::string report = "Error: " + error.message + "\n";
  if (!error.causes.empty()) {
    report += "\nCaused by:\n";
    const bool numbered = error.causes.size() > 1;
    for (std::size_t i = 0; i < error.causes.size(); ++i) {
      report += numbered ? "    " + std::to_string(i) + ": " : std::string("    ");
      report += error.causes[i];
      report += '\n';
    }
  }
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed stdout must surface as a failed write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  Status result = run_host(argc, argv);
  if (!result) {
    write_exit_report(result.error());
    return 1;
  }
  return 0;
}

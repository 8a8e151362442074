// Capture against reading the same rows and files, in paired rounds: 500 scheduled tasks (half
// of them in a project folder) and 100 skills of 50 KiB, a fifth of them folders with two
// 16 KiB package files. The aim is a capture within twice the reads, for each domain and both.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "paired.hpp"
#include "services/config_sync/domains_capture/capture.hpp"
#include "stores/db/projects.hpp"
#include "domain/scheduled/store.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace host;

constexpr int kTasks = 500;
constexpr int kSkills = 100;
constexpr int kFolderEvery = 5;
constexpr std::size_t kSkillBytes = 50 * 1024;
constexpr std::size_t kResourceBytes = 16 * 1024;
constexpr int kRepeats = 3;  // captures per timed call, so one call takes tens of milliseconds

std::string filled(std::string text, const std::string& line, std::size_t size) {
  while (text.size() < size) text += line;
  text.resize(size);
  return text;
}

// Every file a skill capture reads: the documents and the package files.
std::vector<std::string> write_skills(const std::string& skills) {
  std::vector<std::string> paths;
  for (int i = 0; i < kSkills; ++i) {
    const std::string n = std::to_string(i);
    const std::string text = filled("---\nname: Skill " + n + "\ndescription: does thing " + n + "\n---\n\n",
                                    "Step " + n + ": read, check, then answer.\n", kSkillBytes);
    if (i % kFolderEvery) {
      paths.push_back(skills + "/skill-" + n + ".md");
      host::test::write_all(paths.back(), text);
      continue;
    }
    const std::string folder = skills + "/pack-" + n;
    std::filesystem::create_directories(folder + "/scripts");
    paths.push_back(folder + "/SKILL.md");
    host::test::write_all(paths.back(), text);
    for (const char* file : {"/reference.md", "/scripts/run.sh"}) {
      paths.push_back(folder + file);
      host::test::write_all(paths.back(), filled("# " + n + file + "\n", "echo step " + n + "\n", kResourceBytes));
    }
  }
  return paths;
}

config_sync::domains::CategoryMap selecting(std::initializer_list<std::string_view> on) {
  config_sync::domains::CategoryMap out;
  for (auto d : config_sync::domains::kSyncDomains)
    out[std::string(d)] = std::find(on.begin(), on.end(), d) != on.end();
  return out;
}

}  // namespace

int main() {
  host::test::TempDir dir;
  const std::string home = dir / "home", project = dir / "project";
  std::filesystem::create_directories(home + "/.agents/skills");
  std::filesystem::create_directories(project);
  std::filesystem::create_directories(dir / "data");
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("YORL_VODE_AGENTS_DIR");
  auto built = state::build_host_state(dir / "data");
  if (!built) return std::printf("host state: %s\n", built.error().message.c_str()), 1;
  auto& host = **built;
  if (!db::repositories::create_project(host.db, project, true)) return std::printf("project not made\n"), 1;

  std::vector<nlohmann::json> tasks;
  for (int i = 0; i < kTasks; ++i) {
    nlohmann::json t{{"id", "task-" + std::to_string(i)}, {"title", "Task " + std::to_string(i)},
                     {"prompt", "Summarise the day's changes, number " + std::to_string(i)},
                     {"cadence", "daily"}, {"schedule", {{"hour", 9}, {"minute", 0}}}};
    if (i % 2) t["workspacePath"] = project;
    tasks.push_back(std::move(t));
  }
  if (auto n = scheduled::import_tasks(host.db, tasks); !n || *n != kTasks)
    return std::printf("import: %s\n", n ? std::to_string(*n).c_str() : n.error().message.c_str()), 1;
  const auto files = write_skills(home + "/.agents/skills");

  config_sync::crypto::Key key{};
  bool failed = false;
  std::size_t sink = 0;
  auto capture = [&](const config_sync::domains::CategoryMap& categories) {
    return [&, categories] {
      for (int r = 0; r < kRepeats; ++r) {
        auto c = config_sync::domains_capture::capture_local_snapshot(host, key, categories, false, {}, {});
        if (!c) {
          std::fprintf(stderr, "capture: %s\n", c.error().message.c_str());
          failed = true;
          return;
        }
        sink += c->manifest.entities.size() + c->resources.size();
      }
    };
  };
  auto read_rows = [&] {
    for (int r = 0; r < kRepeats; ++r) sink += scheduled::list_tasks(host.db)->size();
  };
  auto read_files = [&] {
    for (int r = 0; r < kRepeats; ++r)
      for (const auto& p : files) sink += fs::real().read_file(p)->size();
  };
  auto read_both = [&] {
    read_rows();
    read_files();
  };

  // Warm the page cache and the identity store before the first timed round.
  capture(selecting({"automation", "skills"}))();
  read_both();
  if (failed) return 1;
  // A round takes some tens of milliseconds, where one slow wake-up of a helper thread moves
  // a ratio by half: enough rounds for a median that holds from one table to the next.
  const int rounds = yorl::bench::rounds(41);
  yorl::bench::paired("config_sync.capture_500_tasks_vs_row_reads", 2.0, read_rows,
                      capture(selecting({"automation"})), rounds);
  yorl::bench::paired("config_sync.capture_100_skills_vs_file_reads", 2.0, read_files,
                      capture(selecting({"skills"})), rounds);
  yorl::bench::paired("config_sync.capture_tasks_and_skills_vs_reads", 2.0, read_both,
                      capture(selecting({"automation", "skills"})), rounds);
  return failed || sink == 0 ? 1 : 0;
}

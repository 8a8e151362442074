// A capture of the "automation" and "skills" domains over 500 scheduled tasks (half of them
// in a project folder) and 100 skills of 50 KiB, against reading the same rows and files once;
// best of nine rounds taken in turns. The aim is a capture within three times the reads.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "services/config_sync/domains_capture/capture.hpp"
#include "stores/db/projects.hpp"
#include "domain/scheduled/store.hpp"
#include "support/best_in_turns.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace host;

constexpr int kTasks = 500;
constexpr int kSkills = 100;
constexpr std::size_t kSkillBytes = 50 * 1024;

}  // namespace

int main() {
  test::TempDir dir;
  const std::string home = dir / "home", project = dir / "project";
  std::filesystem::create_directories(home + "/.agents/skills");
  std::filesystem::create_directories(project);
  std::filesystem::create_directories(dir / "data");
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("YORL_VODE_AGENTS_DIR");
  auto built = state::build_host_state(dir / "data");
  if (!built) return std::printf("host state: %s\n", built.error().message.c_str()), 1;
  auto& host = **built;
  (void)db::repositories::create_project(host.db, project, true);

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

  std::vector<std::string> paths;
  for (int i = 0; i < kSkills; ++i) {
    std::string text = "---\nname: Skill " + std::to_string(i) + "\ndescription: does thing\n---\n\n";
    while (text.size() < kSkillBytes) text += "Step " + std::to_string(i) + ": read, check, then answer.\n";
    text.resize(kSkillBytes);
    paths.push_back(home + "/.agents/skills/skill-" + std::to_string(i) + ".md");
    test::write_all(paths.back(), text);
  }

  auto selecting = [](std::initializer_list<std::string_view> on) {
    config_sync::domains::CategoryMap out;
    for (auto d : config_sync::domains::kSyncDomains)
      out[std::string(d)] = std::find(on.begin(), on.end(), d) != on.end();
    return out;
  };
  const auto both = selecting({"automation", "skills"}), tasks_only = selecting({"automation"}),
             skills_only = selecting({"skills"});
  config_sync::crypto::Key key{};
  std::size_t entities = 0, rows = 0, bytes = 0;
  auto capture_of = [&](const config_sync::domains::CategoryMap& categories) {
    auto c = config_sync::domains_capture::capture_local_snapshot(host, key, categories, false, {}, {});
    if (!c) std::printf("capture: %s\n", c.error().message.c_str());
    entities = c ? c->manifest.entities.size() : 0;
  };
  auto read_rows = [&] { rows = scheduled::list_tasks(host.db)->size(); };
  auto read_files = [&] {
    bytes = 0;
    for (const auto& p : paths) bytes += fs::real().read_file(p)->size();
  };
  const auto [task_capture, row_reads, skill_capture, file_reads, capture] =
      test::best_in_turns([&] { capture_of(tasks_only); }, read_rows, [&] { capture_of(skills_only); }, read_files,
                    [&] { capture_of(both); });
  const double reads = row_reads + file_reads;
  std::printf("tasks: capture %.2f ms, rows read once %.2f ms\nskills: capture %.2f ms, files read once %.2f ms\n"
              "both: %zu entities (rows %zu, skill bytes %zu), capture %.2f ms, reads %.2f ms\n"
              "ratio: %.2f (target within 3)\n",
              task_capture, row_reads, skill_capture, file_reads, entities, rows, bytes, capture, reads,
              capture / reads);
  return 0;
}

// The memory overview (what userMemory.read answers) over 10,000 notes in 50 project scopes,
// against walking the same tree with opendir and lstat alone; best of three runs each. The aim
// is an overview that takes less than three times the bare walk.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "domain/user_memory/overview.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kScopes = 50;
constexpr int kNotesPerScope = 200;

void generate(const std::string& data) {
  const std::string body(600, 'n');
  for (int s = 0; s < kScopes; ++s) {
    const std::string dir = data + "/projects/-home-me-project" + std::to_string(s) + "/memory";
    std::filesystem::create_directories(dir);
    for (int n = 0; n < kNotesPerScope; ++n) host::test::write_all(dir + "/note" + std::to_string(n) + ".md", body);
  }
}

// Counts files below `folder` with one lstat per entry.
std::size_t lstat_walk(const std::string& folder) {
  std::size_t files = 0;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      files += lstat_walk(path);
    } else if (!S_ISLNK(st.st_mode)) {
      ++files;
    }
  }
  ::closedir(d);
  return files;
}

template <typename F>
double best_of_three(F&& run) {
  double best = 1e18;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  host::test::TempDir data;
  generate(data.path());
  std::size_t overview_files = 0, walk_files = 0;
  const double overview = best_of_three([&] {
    auto o = host::user_memory::read_overview(data.path(), {});
    overview_files = 0;
    if (o)
      for (const auto& p : o->projects) overview_files += p.fileCount;
  });
  const double walk = best_of_three([&] { walk_files = lstat_walk(data.path()); });
  std::printf("notes: %d in %d scopes\noverview: %.1f ms (%zu files)\nlstat walk: %.1f ms (%zu files)\n"
              "ratio: %.2f (target under 3)\n",
              kScopes * kNotesPerScope, kScopes, overview, overview_files, walk, walk_files, overview / walk);
  return 0;
}

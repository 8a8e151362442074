// Grep over a generated tree of 19,000 files with the in-process searcher and with the
// system's rg, best of three runs each; prints both times and their ratio. The aim is an
// in-process search that takes at most twice rg's time.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tools/search/tree.hpp"
#include "tools/ripgrep/ripgrep.hpp"
#include "tools/search/in_process.hpp"

namespace {

using namespace host;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 190;
constexpr int kFilesPerFolder = 100;

void generate(const std::string& root) {
  std::string body;
  for (int line = 0; line < 60; ++line) {
    body += "    let value_" + std::to_string(line) + " = compute(input, " + std::to_string(line * 7) +
            "); // plain source text\n";
  }
  for (int d = 0; d < kFolders; ++d) {
    const std::string dir = root + "/pkg" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::string text = body;
      // A rare needle: one file in 400 has it.
      if ((d * kFilesPerFolder + f) % 400 == 0) text += "    // FIXME(search): needle " + std::to_string(f) + "\n";
      host::test::write_all(dir + "/file" + std::to_string(f) + ".rs", text);
    }
  }
}

template <typename F>
double best_of_three(F&& run) {
  double best = 1e18;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  host::test::QuietGitConfig git;
  host::test::TempDir tree;
  generate(tree.path());

  tools::GrepSearchParams params;
  params.pattern = R"(FIXME\(\w+\))";
  params.root = tree.path();
  params.ignore_root = tree.path();
  params.reachable_roots = {tree.path()};
  params.display_path = [](const std::string& p) { return p; };
  auto pattern = *tools::GrepPattern::compile(params.pattern, false);

  std::size_t own_count = 0, rg_count = 0;
  const double own = best_of_three([&] {
    own_count = tools::search_in_process(fs::real(), params, nullptr, pattern)["count"].get<std::size_t>();
  });
  auto program = tools::locate_ripgrep(fs::real());
  if (!program) {
    std::printf("in-process: %.1f ms (%zu matches); rg not found\n", own, own_count);
    return 0;
  }
  const double rg = best_of_three([&] {
    rg_count = (*tools::search_with_ripgrep(fs::real(), *program, params))["count"].get<std::size_t>();
  });
  std::printf("files: %d\nin-process: %.1f ms (%zu matches)\nrg: %.1f ms (%zu matches)\nratio: %.2f (target at most 2)\n",
              kFolders * kFilesPerFolder, own, own_count, rg, rg_count, own / rg);
  return 0;
}

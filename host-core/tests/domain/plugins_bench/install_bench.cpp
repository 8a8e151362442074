// Installs a stored package of 2000 files and 45 MiB, best of three runs, beside `cp -r` of
// the same tree; prints both times and their ratio. The aim is an install within three times
// the copy.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "domain/plugins/install/install.hpp"
#include "domain/plugins/package/package.hpp"
#include "support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFiles = 2000;
constexpr std::size_t kTotalBytes = 45u << 20;

// The run index is handed to the callable so that each round can use a target of its own.
template <typename F>
double best_of_three(F&& run) {
  // The start value only has to exceed a real run, so that the first measurement replaces it.
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    run(i);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  using namespace host;
  test::TempDir tmp;
  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back("manifest.json",
                     R"({"schemaVersion":1,"id":"bench.big","name":"Big","version":"1.0.0","main":"main.js"})");
  files.emplace_back("main.js", "module.exports = {};\n");
  // Integer division gives 47185920 / 2000 = 23592 bytes for each asset, so the total falls
  // slightly short of 45 MiB.
  const std::string body(kTotalBytes / kFiles, 'x');
  // The bound is on files.size(), which already counts the manifest and main.js: i runs from 0 to
  // 1997, spread over d0 to d19.
  for (int i = 0; files.size() < static_cast<std::size_t>(kFiles); ++i)
    files.emplace_back("assets/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin", body);
  const std::string package = tmp / "big.kivplug";
  test::write_all(package, plugins::package::build_stored_zip(files));
  std::filesystem::create_directories(tmp / "tree");
  // The tree to copy is unpacked from the same package, so both measurements handle the same
  // files.
  if (!plugins::package::extract_package_zip(fs::real(), test::read_all(package), tmp / "tree")) return 1;

  auto state = plugins::install::init_plugins(tmp / "data");
  const double install = best_of_three([&](int) {
    // The rounds share one state, so the second and third install the same id and version again.
    auto result = plugins::install::install_from_package_path(state, package, {});
    if (!result) std::fprintf(stderr, "install failed: %s\n", result.error().message.c_str());
  });
  const double copy = best_of_three([&](int i) {
    // A fresh target each time matters: cp -r into an existing directory would nest the tree
    // inside it.
    const std::string cmd = "cp -r " + (tmp / "tree") + " " + (tmp / ("copy" + std::to_string(i)));
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cp failed\n");
  });
  std::printf("install %.3f s, cp -r %.3f s, ratio %.2f (aim: at most 3)\n", install, copy, install / copy);
  return 0;
}

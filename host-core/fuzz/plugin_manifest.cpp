// A manifest.json as a package brings it, loaded from a folder holding the files a manifest
// commonly names (a main entry, a panel, an icon, a stylesheet), through every contribution
// and renderer check; what loads is summarised as the install does.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/fs/fs.hpp"
#include "domain/plugins/install/install.hpp"
#include "domain/plugins/validation/validation.hpp"

namespace {

std::string make_package_folder() {
  namespace stdfs = std::filesystem;
  const stdfs::path dir = stdfs::temp_directory_path() / ("fuzz-plugin-manifest-" + std::to_string(::getpid()));
  stdfs::create_directories(dir / "assets");
  for (const char* name : {"main.js", "index.js", "panel.html", "icon.png", "theme.css", "assets/a.png", "renderer.js"})
    std::ofstream(dir / name) << "x";
  return dir.string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string folder = make_package_folder();
  {
    std::ofstream out(folder + "/manifest.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  if (auto manifest = host::plugins::install::load_manifest(folder, host::fs::real()))
    (void)host::plugins::validation::summarize_contributions(*manifest);
  return 0;
}

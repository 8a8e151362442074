// A plug-in package as it arrives: the stored-zip reader writes folders and files from the
// offsets, sizes and names in the archive, then the manifest found in what it wrote is loaded
// with every contribution check. Each input extracts into a fresh private folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/fs/fs.hpp"
#include "domain/plugins/install/install.hpp"
#include "domain/plugins/package/package.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace stdfs = std::filesystem;
  static const stdfs::path base = stdfs::temp_directory_path() / ("fuzz-plugin-zip-" + std::to_string(::getpid()));
  std::error_code ec;
  stdfs::remove_all(base, ec);
  stdfs::create_directories(base / "x", ec);
  const std::string dest = (base / "x").string();
  auto& fs = host::fs::real();
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  if (host::plugins::package::extract_package_zip(fs, archive, dest)) {
    if (auto root = host::plugins::package::find_package_root(fs, dest)) (void)host::plugins::install::load_manifest(*root, fs);
  }
  stdfs::remove_all(base, ec);
  return 0;
}

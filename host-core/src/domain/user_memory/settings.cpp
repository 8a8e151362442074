/*
 * Loads and stores the memory switches as one JSON file in the data folder. Loading separates a
 * missing file, which means defaults, from one that cannot be read or parsed, which is an error.
 * Updating replaces the file whole and hands back the settings it was given, without reading them
 * again.
 */
#include "domain/user_memory/settings.hpp"

#include "domain/user_memory/scopes.hpp"
#include "domain/user_memory/whole_file.hpp"

namespace host::user_memory {

Result<records::UserMemorySettings> load_settings(const std::string& data_dir, fs::Filesystem& fs) {
  const std::string file = join(data_dir, kSettingsFile);
  auto bytes = fs.read_file(file);
  if (!bytes) {
    if (fs::is_not_found(bytes.error())) return records::UserMemorySettings{};
    return std::unexpected(with_context(bytes.error(), "read " + file));
  }
  auto settings = records::parse_user_memory_settings(*bytes);
  if (!settings) {
    Error e("parse " + file);
    e.causes.push_back(std::move(settings.error()));
    return std::unexpected(std::move(e));
  }
  return *settings;
}

nlohmann::json write_settings_json(const records::UserMemorySettings& settings) {
  return records::encode(settings);
}

Result<records::UserMemorySettings> update_settings(const std::string& data_dir,
                                                    const records::UserMemorySettings& settings,
                                                    fs::Filesystem& fs) {
  // The temporary is created beside the target, so the folder has to exist first.
  if (auto st = fs::create_dirs(fs, data_dir); !st) return std::unexpected(st.error());
  // Members sort by name, which is their declaration order.
  const std::string text = write_settings_json(settings).dump(2);
  const std::string file = join(data_dir, kSettingsFile);
  if (auto st = replace_whole_file(fs, file, text); !st) return std::unexpected(whole_file_error(st.error()));
  return settings;
}

std::string settings_revision(const std::string& data_dir, fs::Filesystem& fs) {
  const fs::FileInfo info = fs.stat(join(data_dir, kSettingsFile));
  if (!info.exists) return "0";
  // A time before 1970 counts as zero, so the token keeps a single dash: 1500 ns and 42 bytes give
  // "1500-42", a negative time "0-42".
  const std::int64_t ns = info.mtime_ns < 0 ? 0 : info.mtime_ns;
  return std::to_string(ns) + "-" + std::to_string(info.size);
}

}  // namespace host::user_memory

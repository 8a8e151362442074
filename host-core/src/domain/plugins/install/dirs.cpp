
/*
 * Maps plug-in ids to folder names and paths, and decides which ids may have a folder at all. Both
 * path functions run check_folder_id before they build a path, and they only compose text without
 * touching the disk. check_folder_owner is a separate step against the registry, which the path
 * functions do not take.
 */
#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "domain/plugins/install/install.hpp"

namespace host::plugins::install {

std::string safe_dir_name(std::string_view id) {
  std::string out;
  for (std::size_t pos = 0; pos < id.size();) {
    const char c = id[pos];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (keep) {
      out += c;
      ++pos;
    } else {
      out += '_';
      base::next_code_point(id, pos);  // one "_" per character, whatever its length
    }
  }
  return out;
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_temporary_shape(std::string_view name, std::string_view marker) {
  constexpr std::size_t kUuid = 36;
  // The last 1 demands at least one character between the leading dot and the marker. For a marker
  // like ".old-" the shortest match is 1 + 5 + 36 + 1 = 43 characters, as in ".a.old-<uuid>".
  if (!name.starts_with('.') || name.size() < 1 + marker.size() + kUuid + 1) return false;
  return name.substr(0, name.size() - kUuid).ends_with(marker) && is_uuid_text(name.substr(name.size() - kUuid));
}

Status check_folder_id(std::string_view id) {
  const std::string safe = safe_dir_name(id);
  // This catches an empty id as well as "." and "..", which would name the parent folder itself or
  // the one above it.
  if (safe.find_first_not_of('.') == std::string::npos)
    return fail(ErrorCode::plugin_invalid, "PLUGIN_INVALID: plugin id " + std::string(id) + " cannot name a folder");
  // The install's temporary folders sit beside the install folders as
  // ".<safe id>.incoming-<uuid>" and ".<safe id>.old-<uuid>": no plug-in may own such a name.
  if (safe.starts_with('.') && (safe.find(kIncomingMarker) != std::string::npos ||
                                safe.find(kOldMarker) != std::string::npos))
    return fail(ErrorCode::plugin_invalid,
                "PLUGIN_INVALID: plugin id " + std::string(id) + " is reserved for temporary folders");
  return {};
}

// Different ids can map to one folder: "a/b" and "a_b" both give "a_b". An entry with the same id
// is skipped, so a plug-in already registered does not clash with itself.
Status check_folder_owner(const PluginRegistryState& state, std::string_view id) {
  const std::string safe = safe_dir_name(id);
  for (const auto& e : state.registry)
    if (e.id != id && safe_dir_name(e.id) == safe)
      return fail(ErrorCode::plugin_invalid, "PLUGIN_INVALID: plugin id " + std::string(id) + " would share the folder " +
                                                 safe + " with the registered plugin " + e.id);
  return {};
}

Result<std::string> plugin_install_dir(const std::string& data_dir, std::string_view id) {
  if (auto ok = check_folder_id(id); !ok) return std::unexpected(ok.error());
  return data_dir + "/plugins/installed/" + safe_dir_name(id);
}

Result<std::string> plugin_data_dir(const std::string& data_dir, std::string_view id) {
  if (auto ok = check_folder_id(id); !ok) return std::unexpected(ok.error());
  return data_dir + "/plugins/data/" + safe_dir_name(id);
}

std::string now_text() {
  std::string text = base::format_rfc3339_ms(base::now_ms());  // ...SS.mmmZ
  text.pop_back();
  // Whole seconds lose their fraction: "12:00:05.000Z" ends as "12:00:05+00:00", while
  // "12:00:05.120Z" keeps ".120".
  if (text.ends_with(".000")) text.resize(text.size() - 4);
  return text + "+00:00";
}

}  // namespace host::plugins::install

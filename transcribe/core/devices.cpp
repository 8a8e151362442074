// Exported backend and device functions.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "core/backend.hpp"
#include "core/contain.hpp"
#include "core/cpu_variant.hpp"
#include "core/log.hpp"
#include "core/model.hpp"

namespace {

namespace fs = std::filesystem;

// Folders already handed to ggml's module loader; loading twice would
// register the same devices twice.
std::mutex& scanned_mutex() {
  // A function-local static is built on first use, and C++ makes that construction thread-safe, so
  // the lock exists whichever caller comes first.
  static std::mutex m;
  return m;
}
std::set<std::string>& scanned_dirs() {
  // Read and written only with scanned_mutex held. Entries are never removed, so a folder counts
  // as scanned until the process ends.
  static std::set<std::string> s;
  return s;
}

// Device names joined by ", " in a 256-byte buffer; a name that does not fit stops the list.
std::string device_names() {
  const size_t n = ggml_backend_dev_count();
  if (n == 0) return "(none)";
  char buf[256];
  size_t len = 0;
  // Terminated up front: if the very first name is too long, the loop stops before writing and the
  // result is an empty string.
  buf[0] = '\0';
  for (size_t i = 0; i < n; ++i) {
    const char* name = ggml_backend_dev_name(ggml_backend_dev_get(i));
    if (name == nullptr) name = "?";
    const char* sep = i == 0 ? "" : ", ";
    const size_t add = std::strlen(sep) + std::strlen(name);
    // Using >= keeps one byte for the terminator: with len 250, a piece of 5 ends at 255 and fits,
    // while one of 6 would need 257 bytes and ends the list.
    if (len + add >= sizeof buf) break;
    std::snprintf(buf + len, sizeof buf - len, "%s%s", sep, name);
    // The check above rules out truncation, so add is exactly what snprintf wrote and len stays on
    // the terminator.
    len += add;
  }
  return buf;
}

// ggml's scan loads every CPU variant to ask its score and keeps the best;
// where the folder holds only variants of known features, that one is loaded
// alone. A module named in GGML_BACKEND_PATH is the scan's to add.
void load_modules(const char* directory) {
  if (std::getenv("GGML_BACKEND_PATH") == nullptr) {
    const std::string best = transcribe::backend::best_cpu_variant(directory);
    // An empty choice or a failed load falls through to the full scan, so the shortcut can only
    // save time and never leaves the folder untried.
    if (!best.empty() && ggml_backend_load(best.c_str()) != nullptr) return;
  }
  ggml_backend_load_all_from_path(directory);
}

transcribe_status init_backends(const char* directory) {
  transcribe::init_clock_once();
  if (directory == nullptr || *directory == '\0') return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  std::error_code ec;
  // The error_code overload of status does not throw; a missing or unreadable path simply fails
  // the directory test, as does a plain file.
  if (!fs::is_directory(fs::status(directory, ec))) {
    transcribe::log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "transcribe_init_backends: %s is not an existing directory",
                           directory);
    return TRANSCRIBE_STATUS_FILE_NOT_FOUND;
  }
  // Held through the loading as well, so a second thread naming the same folder waits and then
  // counts the devices the first one registered.
  std::lock_guard<std::mutex> lock(scanned_mutex());
  std::string key = directory;
  // Spellings such as "mods" and "./mods" resolve to one key, as do symbolic links. If resolving
  // fails, the text as given serves as the key.
  if (fs::path canon = fs::weakly_canonical(directory, ec); !ec) key = canon.string();
  // insert reports true only for a new key, so a repeated call skips loading and goes straight to
  // the device count below.
  if (scanned_dirs().insert(key).second) {
    load_modules(directory);
    transcribe::log_printf(TRANSCRIBE_LOG_LEVEL_INFO,
                           "transcribe_init_backends: %zu compute device(s) registered after scanning %s: %s",
                           ggml_backend_dev_count(), directory, device_names().c_str());
  }
  // The count covers the whole process: a folder without modules still gives OK when devices were
  // compiled in or came from an earlier folder.
  if (ggml_backend_dev_count() == 0) {
    transcribe::log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
                           "transcribe_init_backends: no compute devices registered after loading %s (no usable "
                           "ggml backend modules found there, and no backends are compiled in)",
                           directory);
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status device_get_info(ggml_backend_dev_t device, transcribe_device_info* out) {
  if (out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // The caller must have set struct_size beforehand, since it bounds the write at the end.
  if (out->struct_size < 32) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  // The null test comes first, and the registration test comes before ggml is asked for the
  // device's properties.
  if (device == nullptr || !transcribe::backend::is_registered(device)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  ggml_backend_dev_props props{};
  ggml_backend_dev_get_props(device, &props);
  const int32_t kind = transcribe::backend::device_kind(device);
  auto nonempty = [](const char* s) { return s != nullptr && *s != '\0'; };

  transcribe_device_info info{};
  // The final copy overwrites the caller's struct_size too, so its own value is put back here.
  info.struct_size = out->struct_size;
  const char* name = ggml_backend_dev_name(device);
  // First non-empty text wins: the device's name, then the name in its properties, then the name
  // of its kind. Only pointers are stored; the texts are not copied.
  info.name = nonempty(name) ? name : nonempty(props.name) ? props.name : transcribe::backend::kind_name(kind);
  const char* desc = ggml_backend_dev_description(device);
  info.description = nonempty(desc) ? desc : nonempty(props.description) ? props.description : "";
  info.backend = transcribe::backend::kind_name(kind);
  info.device_id = props.device_id;
  info.memory_total = props.memory_total;
  info.memory_free = props.memory_free;
  // Types 0 to 3 pass through and anything else is reported as 1. The unsigned cast turns a
  // negative type into a huge number, so one comparison covers both ends.
  info.device_type = static_cast<uint32_t>(props.type) < 4 ? static_cast<uint32_t>(props.type) : 1u;
  // Copies the smaller of the two sizes: a caller stating 32 gets the first 32 bytes, and one
  // stating 80 gets 64 with its last 16 left untouched.
  std::memcpy(out, &info, std::min<uint64_t>(out->struct_size, sizeof info));
  return TRANSCRIBE_STATUS_OK;
}

bool backend_available(uint32_t request) {
  if (request > 6) return false;
  const size_t n = ggml_backend_dev_count();
  if (request == 0) return n > 0;
  // Device kind wanted for each request, with seven entries to match the limit of 6 above.
  // Requests 1 and 4 both look for kind 1, and request 5 looks for kind 4. Entry 0 is never read,
  // because request 0 means any device and has already returned.
  static const int32_t need[] = {0, 1, 2, 3, 1, 4, 5};
  for (size_t i = 0; i < n; ++i)
    if (transcribe::backend::device_kind(ggml_backend_dev_get(i)) == need[request]) return true;
  return false;
}

}  // namespace

extern "C" {

TRANSCRIBE_API transcribe_status transcribe_init_backends(const char* directory) {
  return transcribe::contain("transcribe_init_backends", [&] { return init_backends(directory); });
}

TRANSCRIBE_API transcribe_status transcribe_init_backends_default(void) {
  // Scans no folder and does not look at the device count, so OK here does not mean that a device
  // exists.
  return transcribe::contain("transcribe_init_backends_default", [] {
    transcribe::init_clock_once();
    return TRANSCRIBE_STATUS_OK;
  });
}

TRANSCRIBE_API size_t transcribe_device_count(void) {
  return transcribe::contain_value<size_t>("transcribe_device_count", 0, [] { return ggml_backend_dev_count(); });
}

TRANSCRIBE_API ggml_backend_dev_t transcribe_device_get(int32_t index) {
  return transcribe::contain_value<ggml_backend_dev_t>("transcribe_device_get", nullptr, [&]() -> ggml_backend_dev_t {
    // The sign is tested before the cast, which would turn -1 into a huge size_t. An index outside
    // the list gives null.
    if (index < 0 || static_cast<size_t>(index) >= ggml_backend_dev_count()) return nullptr;
    return ggml_backend_dev_get(static_cast<size_t>(index));
  });
}

TRANSCRIBE_API transcribe_status transcribe_device_get_info(ggml_backend_dev_t device, transcribe_device_info* out) {
  return transcribe::contain("transcribe_device_get_info", [&] { return device_get_info(device, out); });
}

TRANSCRIBE_API bool transcribe_backend_available(uint32_t request) {
  return transcribe::contain_value("transcribe_backend_available", false, [&] { return backend_available(request); });
}

}  // extern "C"

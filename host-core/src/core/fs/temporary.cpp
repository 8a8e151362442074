#include "core/fs/temporary.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/base/ids.hpp"

namespace host::fs {
namespace {

constexpr std::string_view kMarker = ".tmp-";
constexpr std::size_t kRandomDigits = 16;
constexpr std::size_t kMaxName = 255;
constexpr int kCreateTries = 8;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string random_digits() {
  std::string out;
  for (char c : base::new_random_uuid())
    if (c != '-' && out.size() < kRandomDigits) out += c;
  return out;
}

// Whether a process of that id runs (or exists where we may not signal it).
bool runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::string temporary_path(const std::string& target) {
  const std::string suffix = std::string(kMarker) + std::to_string(::getpid()) + "-" + random_digits();
  const auto slash = target.find_last_of('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  std::string_view name = std::string_view(target).substr(name_at);
  if (name.size() + suffix.size() > kMaxName) {
    std::size_t keep = kMaxName - suffix.size();
    // Never inside a character of several bytes.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name = name.substr(0, keep);
  }
  return target.substr(0, name_at) + std::string(name) + suffix;
}

Result<Temporary> create_temporary(Filesystem& fs, const std::string& target) {
  for (int attempt = 1;; ++attempt) {
    std::string path = temporary_path(target);
    auto file = fs.create_new(path);
    if (file) {
      // A filesystem without locks (lock_exclusive fails) still takes the write, unheld.
      auto held = (*file)->lock_exclusive();
      if (!held || *held) return Temporary{std::move(path), std::move(*file)};
      // Another host's start-up sweep took the fresh file before the lock did.
      if (attempt == kCreateTries) return fail("create " + path + ": removed by a sweep before it was locked");
      continue;
    }
    // Only a name that is taken is worth another try.
    if (attempt == kCreateTries || !fs.stat(path, false).exists) return std::unexpected(file.error());
  }
}

std::optional<pid_t> temporary_writer(std::string_view name) {
  if (name.size() <= kMarker.size() + 2 + kRandomDigits) return std::nullopt;
  const std::string_view digits = name.substr(name.size() - kRandomDigits);
  for (char c : digits)
    if (!is_hex(c)) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - kRandomDigits);
  if (!rest.ends_with('-')) return std::nullopt;
  rest.remove_suffix(1);
  const auto marker = rest.rfind(kMarker);
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  const std::string_view pid_text = rest.substr(marker + kMarker.size());
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0 || pid_text.front() == '0')
    return std::nullopt;
  return pid;
}

std::size_t sweep_temporaries(Filesystem& fs, const std::string& root, std::string_view relative,
                              const std::function<bool(std::string_view)>& older_shape) {
  if (!fs.stat(root).is_dir || (!relative.empty() && !check_real_folder(fs, root, relative))) return 0;
  const std::string folder = relative.empty() ? root : root + "/" + std::string(relative);
  // Names first: only a temporary's name is looked at further, so a folder of many files
  // costs no look at each.
  auto names = fs.list_names(folder);
  if (!names) return 0;
  std::size_t removed = 0;
  for (const auto& name : *names) {
    const auto writer = temporary_writer(name);
    if (!writer && !(older_shape && older_shape(name))) continue;
    const std::string path = folder + "/" + name;
    // The pid in a name says nothing once pids come round again: the writer's lock does.
    auto gone = fs.remove_unless_locked(path);
    if (gone) {
      removed += *gone ? 1 : 0;
      continue;
    }
    // Where locks cannot be taken, the named writer is all there is to go by.
    const bool left = !writer || *writer == ::getpid() || !runs(*writer);
    if (left && fs.stat(path, false).is_file && fs.unlink(path)) ++removed;
  }
  return removed;
}

}  // namespace host::fs

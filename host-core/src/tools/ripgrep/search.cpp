#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "core/base/base64.hpp"
#include "core/base/utf8.hpp"
#include "tools/denylist/denylist.hpp"
#include "tools/glob/glob.hpp"
#include "tools/ripgrep/confirm.hpp"
#include "tools/ripgrep/process.hpp"
#include "tools/ripgrep/ripgrep.hpp"
#include "tools/walk/walk_workspace.hpp"

namespace host::tools {
namespace {

constexpr std::size_t kReadBuffer = 65536;

struct FileRecord {
  std::int64_t mtime_ms = 0;
  std::vector<GrepLine> lines;
  std::vector<ripgrep_detail::ReportedLine> reported;  // the same lines in full, to confirm
};

using Records = std::map<std::string, FileRecord>;

const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// One line of rg's --json output; only "match" events with a text path count.
void take_event(std::string_view line, const GrepSearchParams& params, Records& records) {
  line = base::trim(line);
  if (line.empty()) return;
  auto event = nlohmann::json::parse(line, nullptr, false);
  const nlohmann::json* type = member(event, "type");
  if (!type || *type != "match") return;
  const nlohmann::json* data = member(event, "data");
  const nlohmann::json* path_text = data ? member(*data, "path") : nullptr;
  path_text = path_text ? member(*path_text, "text") : nullptr;
  if (!path_text || !path_text->is_string() || path_text->get_ref<const std::string&>().empty()) return;

  std::string path = path_text->get<std::string>();
  if (!path.starts_with('/')) path = params.root + "/" + path;
  // The globs rg was given leave out the .env.* variants and the case variants.
  if (is_denied_path(path)) return;

  std::uint64_t number = 0;
  if (const nlohmann::json* n = member(*data, "line_number"); n && n->is_number_unsigned()) {
    number = n->get<std::uint64_t>();
  }
  std::string_view text;
  std::optional<std::string> raw;  // a line that is not UTF-8 comes as Base64 bytes
  const nlohmann::json* lines = member(*data, "lines");
  if (const nlohmann::json* t = lines ? member(*lines, "text") : nullptr; t && t->is_string()) {
    text = t->get_ref<const std::string&>();
  } else if (const nlohmann::json* b = lines ? member(*lines, "bytes") : nullptr; b && b->is_string()) {
    raw = base::base64_decode(b->get_ref<const std::string&>());
  }
  auto trim_end = [](std::string_view t) {
    while (t.ends_with('\n')) t.remove_suffix(1);
    while (t.ends_with('\r')) t.remove_suffix(1);
    return t;
  };
  text = trim_end(text);

  FileRecord& record = records[path];
  record.lines.push_back(make_grep_line(number, text));
  record.reported.push_back({number, std::string(raw ? trim_end(*raw) : text)});
}

// Keeps the hits that their files, opened beneath the approved root now, still hold; the
// time that orders them is that of the file so opened.
void keep_confirmed(fs::Filesystem& fs, const GrepSearchParams& params, Records& records) {
  const std::string anchor = params.anchor.empty() ? "/" : params.anchor;
  for (auto it = records.begin(); it != records.end();) {
    FileRecord& record = it->second;
    auto at = fs::beneath(anchor, it->first);
    auto confirmed = at ? ripgrep_detail::confirm_lines(fs, *at, record.reported) : std::nullopt;
    if (confirmed) {
      record.mtime_ms = confirmed->mtime_ms;
      std::vector<GrepLine> kept;
      for (std::size_t i = 0; i < record.lines.size(); ++i) {
        if (confirmed->holds[i]) kept.push_back(std::move(record.lines[i]));
      }
      record.lines = std::move(kept);
      record.reported.clear();
    }
    it = !confirmed || record.lines.empty() ? records.erase(it) : std::next(it);
  }
}

std::string_view file_name(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// rg searches a file named on its command line whatever its globs say.
bool single_file_passes(const GrepSearchParams& params) {
  if (is_denied_path(params.root)) return false;
  if (!params.include) return true;
  auto include = GlobMatcher::compile(*params.include, Backslash::separator);
  return include && include->matches(base::path_text(file_name(params.root)));
}

// A --glob that matches a file overrides rg's ignore files, so an include would bring back
// files the workspace ignores; only the files the in-process walk would search stay.
void keep_walked_files(fs::Filesystem& fs, const GrepSearchParams& params, Records& records) {
  auto include = GlobMatcher::compile(*params.include, Backslash::separator);
  if (!include) return;
  WalkRequest request{params.root,    params.ignore_root, params.include_ignored, &*include, kGrepWalkCap,
                      params.data_dir, params.anchor.empty() ? "/" : params.anchor};
  std::set<std::string> walked;
  for (auto& file : walk_workspace(fs, request).files) walked.insert(std::move(file.path));
  std::erase_if(records, [&](const auto& record) { return !walked.contains(record.first); });
}

nlohmann::json assemble(const Records& records, const GrepSearchParams& params, bool truncated) {
  std::vector<std::pair<const std::string*, const FileRecord*>> order;
  order.reserve(records.size());
  for (const auto& [path, record] : records) order.emplace_back(&path, &record);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return newer_first(a.second->mtime_ms, *a.first, b.second->mtime_ms, *b.first);
  });
  GrepAssembly assembly(params.mode, params.head_limit, truncated, false);
  for (const auto& [path, record] : order) {
    if (assembly.stopped()) break;
    if (record->lines.empty()) continue;
    assembly.add_file(params.display_path(*path), record->lines);
  }
  return assembly.result();
}

}  // namespace

std::optional<nlohmann::json> search_with_ripgrep(fs::Filesystem& fs, const std::string& program,
                                                  const GrepSearchParams& params) {
  if (fs.stat(params.root).is_file && !single_file_passes(params)) return assemble({}, params, false);

  auto process = ripgrep_detail::SearchProcess::start(program, ripgrep_arguments(fs, params), params.ignore_root);
  if (!process) return std::nullopt;

  Records records;
  std::string pending;
  std::size_t total = 0;
  bool capped = false;
  // Returns false when the line ends the reading: invalid text or the output cap.
  auto take_line = [&](std::string_view line) {
    total += line.size();
    if (total > kRipgrepOutputCap) {
      capped = true;
      return false;
    }
    take_event(line, params, records);
    return true;
  };

  std::vector<char> buf(kReadBuffer);
  for (;;) {
    ssize_t n = ::read(process->out_fd(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      process->kill();
      return std::nullopt;
    }
    if (n == 0) {
      if (!pending.empty()) {
        if (!base::is_valid_utf8(pending)) {
          process->kill();
          return std::nullopt;
        }
        take_line(pending);
      }
      break;
    }
    pending.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    bool stop = false;
    for (std::size_t nl; !stop && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl + 1 - start);
      if (!base::is_valid_utf8(line)) {
        process->kill();
        return std::nullopt;
      }
      stop = !take_line(line);
    }
    if (stop) break;
    pending.erase(0, start);
    // A line still unfinished that is already over the cap would only grow.
    if (total + pending.size() > kRipgrepOutputCap) {
      capped = true;
      break;
    }
  }

  if (capped) {
    process->kill();
    process->wait();
    keep_confirmed(fs, params, records);
    if (params.include && !records.empty()) keep_walked_files(fs, params, records);
    return assemble(records, params, true);
  }
  auto code = process->wait();
  if (!code || *code > 1) return std::nullopt;
  keep_confirmed(fs, params, records);
  if (params.include && !records.empty()) keep_walked_files(fs, params, records);
  return assemble(records, params, false);
}

}  // namespace host::tools

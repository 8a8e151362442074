#include "tools/search/in_process.hpp"

#include <cstring>

#include "base/utf8.hpp"
#include "tools/denylist/denylist.hpp"
#include "tools/walk/walk_workspace.hpp"

namespace host::tools {
namespace {

bool within(std::string_view path, std::string_view root) {
  if (root == "/") return path.starts_with('/');
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

// A link inside the tree could otherwise hand files from ~/.ssh or /etc to the model.
bool link_target_reachable(fs::Filesystem& fs, const std::string& link, const std::vector<std::string>& roots) {
  auto target = fs.canonical(link);
  if (!target || is_denied_path(*target)) return false;
  for (const auto& root : roots) {
    if (within(*target, root)) return true;
  }
  return false;
}

// Applies the pattern to one line as the searcher keeps it.
class LineMatcher {
 public:
  LineMatcher(const Regex& regex, bool first_only, std::vector<GrepLine>& out)
      : regex_(regex), first_only_(first_only), out_(out) {}

  // Returns false once no further line is wanted.
  bool line(std::string_view bytes, bool cut) {
    ++number_;
    if (bytes.ends_with('\r')) bytes.remove_suffix(1);
    std::string decoded;
    if (!base::is_valid_utf8(bytes)) {
      decoded = base::path_text(bytes);
      bytes = decoded;
    }
    // Only the kept characters are searched.
    std::string_view kept = bytes.size() <= kGrepLineChars ? bytes : bytes.substr(0, base::prefix_bytes(bytes, kGrepLineChars));
    if (!regex_.search(kept)) return true;
    out_.push_back(GrepLine{number_, std::string(kept), cut || kept.size() < bytes.size()});
    return !first_only_;
  }

 private:
  const Regex& regex_;
  bool first_only_;
  std::vector<GrepLine>& out_;
  std::uint64_t number_ = 0;
};

}  // namespace

bool grep_looks_binary(std::string_view first_bytes) {
  std::size_t control = 0;
  for (unsigned char c : first_bytes) {
    if (c == 0) return true;
    if (c <= 8 || (c >= 14 && c <= 31)) ++control;
  }
  return control * 10 > first_bytes.size() * 3;
}

std::vector<GrepLine> search_file(fs::Filesystem& fs, const std::string& path, const Regex& regex, bool first_only) {
  std::vector<GrepLine> found;
  auto file = fs.open_read(path);
  if (!file) return found;
  LineMatcher matcher(regex, first_only, found);
  std::string buf(kGrepReadBuffer, '\0');
  std::string carry;   // the start of a line that began in an earlier read
  bool cut = false;    // the current line went past kGrepLineBytes
  bool first_read = true;
  bool more = true;
  while (more) {
    auto got = (*file)->read(buf.data(), buf.size());
    // A read error ends the file as if it ended there.
    std::size_t n = got ? *got : 0;
    if (first_read) {
      first_read = false;
      if (grep_looks_binary(std::string_view(buf.data(), std::min(n, kGrepBinaryProbe)))) return found;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      const char* nl = static_cast<const char*>(std::memchr(chunk.data(), '\n', chunk.size()));
      std::string_view piece = nl ? chunk.substr(0, static_cast<std::size_t>(nl - chunk.data())) : chunk;
      chunk.remove_prefix(nl ? piece.size() + 1 : chunk.size());
      if (carry.empty() && !cut && nl && piece.size() <= kGrepLineBytes) {
        more = matcher.line(piece, false);  // the common case: a whole line inside the buffer
        if (!more) break;
        continue;
      }
      const std::size_t room = kGrepLineBytes - carry.size();
      if (piece.size() > room) cut = true;
      carry.append(piece.substr(0, std::min(room, piece.size())));
      if (!nl) continue;
      more = matcher.line(carry, cut);
      carry.clear();
      cut = false;
      if (!more) break;
    }
  }
  if (more && (!carry.empty() || cut)) matcher.line(carry, cut);
  return found;
}

nlohmann::json search_in_process(fs::Filesystem& fs, const GrepSearchParams& params, const GlobMatcher* include,
                                 const Regex& regex) {
  WalkRequest request{params.root, params.ignore_root, params.include_ignored, include, kGrepWalkCap, params.data_dir};
  WalkResult walked = walk_workspace(fs, request);
  GrepAssembly assembly(params.mode, params.head_limit, walked.truncated, true);
  const bool first_only = params.mode == GrepMode::files_with_matches;
  for (const WalkedFile& file : walked.files) {
    if (assembly.stopped()) break;
    if (file.is_symlink && !link_target_reachable(fs, file.path, params.reachable_roots)) continue;
    std::vector<GrepLine> lines = search_file(fs, file.path, regex, first_only);
    if (!lines.empty()) assembly.add_file(params.display_path(file.path), lines);
  }
  return assembly.result();
}

}  // namespace host::tools

// Imported memory documents: written into the memory folders, and taken back one by one.
#include "domain/agent_import/agent_import.hpp"
#include "core/fs/temporary.hpp"
#include "domain/agent_import/failures.hpp"
#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "core/fs/under_root.hpp"
#include "core/base/digest.hpp"
#include "domain/user_memory/scopes.hpp"

namespace host::agent_import {
namespace {

using base::sha256_hex;

// The two fields name the same folder: dir is used to write, prefix to report. The prefix and a
// document's path together form the relativePath that undo_memory_document takes back.
struct Folder {
  std::string dir;     // absolute
  std::string prefix;  // relative to the data directory
};

// The prefixes built here must keep the shape under_memory_root accepts, or imported documents
// could not be undone. A project path that is missing or blank is refused before a key is derived
// from it.
Result<Folder> memory_folder(const std::string& data_dir, const records::MemoryDocumentInput& doc, fs::Filesystem& fs) {
  if (doc.scope == "global") return Folder{user_memory::join(data_dir, "memory"), "memory"};
  if (doc.scope != "project") return std::unexpected(invalid("unknown memory scope \"" + doc.scope + "\""));
  if (!doc.projectPath || base::trim(*doc.projectPath).empty())
    return std::unexpected(invalid("projectPath is required for project memory"));
  const std::string key = user_memory::project_key_for_path(*doc.projectPath, fs);
  return Folder{user_memory::memory_dir(data_dir, key), "projects/" + key + "/memory"};
}

// Runs before any path is resolved, because the canonical form of a folder is asked for later and
// the folder may not exist on a first import.
Status create_root(const std::string& dir, fs::Filesystem& fs) {
  if (auto st = fs::create_dirs(fs, dir); !st) return std::unexpected(Error(st.error()).context("create memory root " + dir));
  return {};
}

// Sameness is judged by the SHA-256 of the content alone, not by name or time.
enum class Found { absent, same, different };

// What stands at `target`, looked at without following a link.
Result<Found> examine(const std::string& target, const std::string& sha, fs::Filesystem& fs) {
  const fs::FileInfo info = fs.stat(target, false);
  if (!info.exists) return Found::absent;
  // Links, folders and other special entries are errors, not "different". That way the overwrite
  // option can replace a regular file but never one of these.
  if (info.is_symlink) return std::unexpected(invalid("memory target is a symlink"));
  if (!info.is_file) return std::unexpected(invalid("memory target is not a regular file"));
  auto bytes = fs.read_file(target, false);
  if (!bytes) return std::unexpected(bytes.error());
  return sha256_hex(*bytes) == sha ? Found::same : Found::different;
}

// Fills a temporary file first and puts it in place of the target only after the whole content was
// appended, so a failed append leaves an existing document as it was.
Status write_document(const std::string& target, const std::string& content, fs::Filesystem& fs) {
  auto file = fs::create_temporary(fs, target);
  if (!file) return std::unexpected(file.error());
  auto st = file->file->append(content);
  if (st) st = fs::replace_with_temporary(fs, *file->file, file->path, target);
  if (!st) (void)fs.unlink(file->path);  // a failed write leaves nothing behind
  return st;
}

// The size and digest describe the document offered, not the file on disk. They differ when an
// existing, different file was kept; the status is then "skipped".
Json result_of(const std::string& content, const std::string& name, const std::string& relative,
               const std::string& sha, bool imported) {
  return Json{{"bytes", static_cast<std::int64_t>(content.size())},
              {"name", name},
              {"relativePath", relative},
              {"sha256", sha},
              {"status", imported ? "imported" : "skipped"}};
}

// Writes to exactly the path asked for and never picks another name. For "a/b.md" the name is
// "b.md" and the folder "a" is checked, then created if needed. The path must already have passed
// check_memory_relative_path.
Result<Json> import_at_path(const Folder& folder, const std::string& checked, const records::MemoryDocumentInput& doc,
                            const std::string& sha, fs::Filesystem& fs) {
  const auto cut = checked.rfind('/');
  const std::string name = cut == std::string::npos ? checked : checked.substr(cut + 1);
  const std::string target = user_memory::join(folder.dir, checked);
  if (auto st = create_root(folder.dir, fs); !st) return std::unexpected(st.error());
  // A linked folder on the way would carry the write out of the memory folder.
  if (cut != std::string::npos) {
    // Must come before create_dirs, which could otherwise make folders on the far side of a link.
    if (!fs::check_no_links(fs, folder.dir, checked.substr(0, cut)))
      return std::unexpected(invalid("memory target is a symlink"));
    if (auto st = fs::create_dirs(fs, fs::parent_of(target)); !st) return std::unexpected(st.error());
  }
  // Compares the resolved locations once the folders exist, so the decision rests on where the
  // write will really land and not on the spelling of the path.
  auto root = fs.canonical(folder.dir);
  auto parent = fs.canonical(fs::parent_of(target));
  if (!root || !parent || !fs::is_under_root(*parent, *root)) return std::unexpected(invalid("memory target is a symlink"));
  auto found = examine(target, sha, fs);
  if (!found) return std::unexpected(found.error());
  // An absent file is written; an identical one is left alone even with overwrite; a different one
  // is replaced only with overwrite.
  const bool write = *found == Found::absent || (*found == Found::different && doc.overwrite);
  if (write)
    if (auto st = write_document(target, doc.content, fs); !st) return std::unexpected(st.error());
  return result_of(doc.content, name, folder.prefix + "/" + checked, sha, write);
}

// Looks for a free name: "notes.md", then "notes-2.md", up to "notes-99.md". A file with the same
// content ends the search as "skipped", so importing a document twice makes no second copy. The
// overwrite option plays no part here, as a different file is always passed over.
Result<Json> import_by_name(const Folder& folder, const records::MemoryDocumentInput& doc, const std::string& sha,
                            fs::Filesystem& fs) {
  if (auto st = create_root(folder.dir, fs); !st) return std::unexpected(st.error());
  const std::string first = memory_file_name(doc.name);
  const std::string stem = first.ends_with(".md") ? first.substr(0, first.size() - 3) : first;
  for (int n = 1; n <= 99; ++n) {
    const std::string name = n == 1 ? first : stem + "-" + std::to_string(n) + ".md";
    const std::string target = user_memory::join(folder.dir, name);
    auto found = examine(target, sha, fs);
    // A link or folder under a candidate name stops the import; it is not treated as a taken name
    // to step past.
    if (!found) return std::unexpected(found.error());
    if (*found == Found::different) continue;
    if (*found == Found::absent)
      if (auto st = write_document(target, doc.content, fs); !st) return std::unexpected(st.error());
    return result_of(doc.content, name, folder.prefix + "/" + name, sha, *found == Found::absent);
  }
  return std::unexpected(limit("too many memory name collisions"));
}

// "memory/…" or "projects/<key>/memory/…", with something below the folder.
bool under_memory_root(std::string_view relative) {
  // Splits at each slash and keeps empty parts, so "projects//memory/a.md" is seen to have an
  // empty key and is refused. "memory" alone is a single part and fails as well, while
  // "memory/a.md" has two and passes.
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto slash = relative.find('/', start);
    parts.push_back(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() >= 2 && parts[0] == "memory") return true;
  return parts.size() >= 4 && parts[0] == "projects" && !parts[1].empty() && parts[2] == "memory";
}

}  // namespace

// Works through the documents in order and stops at the first failure. Documents written before it
// stay on disk, and the caller gets the error without their results. Only the number of documents
// is checked up front; size and path are checked as each one's turn comes.
Result<Json> import_memory_documents(const std::string& data_dir, const std::vector<records::MemoryDocumentInput>& docs,
                                     fs::Filesystem& fs) {
  if (docs.size() > kMaxMemoryDocuments)
    return std::unexpected(limit("at most " + std::to_string(kMaxMemoryDocuments) + " memory documents per import"));
  Json out = Json::array();
  for (const auto& doc : docs) {
    auto folder = memory_folder(data_dir, doc, fs);
    if (!folder) return std::unexpected(folder.error());
    if (doc.content.size() > kMaxMemoryDocumentBytes)
      return std::unexpected(limit("memory document exceeds 1 MiB"));
    const std::string sha = sha256_hex(doc.content);
    // Result has to hold something before the branches run; both of them replace this error.
    Result<Json> one = std::unexpected(Error());
    if (doc.relativePath) {
      auto checked = check_memory_relative_path(*doc.relativePath);
      if (!checked) return std::unexpected(checked.error());
      one = import_at_path(*folder, *checked, doc, sha, fs);
    } else {
      one = import_by_name(*folder, doc, sha, fs);
    }
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// Checks the path twice, first as text and then as resolved on disk, and deletes only when the
// content still has the digest from the import. A document edited since then is kept and reported
// as false.
Result<bool> undo_memory_document(const std::string& data_dir, const records::MemoryUndoInput& input,
                                  fs::Filesystem& fs) {
  const std::string& rel = input.relativePath;
  // Looks for ".." as a whole segment at the start, end or middle, so a name like "a..b.md" is not
  // caught.
  const bool climbs = rel == ".." || rel.starts_with("../") || rel.ends_with("/..") ||
                      rel.find("/../") != std::string::npos;
  // Only a memory document may go: any other file whose digest is known (the database, the
  // plug-in registry) must stay.
  if (rel.starts_with('/') || climbs || !under_memory_root(rel))
    return std::unexpected(invalid("memory relative path escapes its root"));
  const std::string target = user_memory::join(data_dir, rel);
  const fs::FileInfo info = fs.stat(target, false);
  if (!info.exists) return false;
  if (info.is_symlink || !info.is_file) return std::unexpected(invalid("memory target is not a regular file"));
  // The resolved target can only be compared with a resolved root: if the data directory is itself
  // reached through a link, the plain spelling would not match.
  auto root = fs.canonical(data_dir);
  const std::string data = root ? *root : data_dir;
  auto real = fs.canonical(target);
  if (!real) return std::unexpected(real.error());
  const auto below = fs::below_root(*real, data);
  if (!below) return std::unexpected(invalid("memory target escapes the data directory"));
  // A linked folder below "memory" may lead elsewhere inside the data directory. The text check
  // cannot see that, so the rule is applied again to the resolved path.
  if (!under_memory_root(*below))
    return std::unexpected(invalid("memory relative path escapes its root"));
  // From here on the resolved path is used, so the file that is hashed and removed is the one
  // whose location was checked.
  auto bytes = fs.read_file(*real, false);
  if (!bytes) return std::unexpected(bytes.error());
  if (sha256_hex(*bytes) != input.sha256) return false;
  if (auto st = fs.unlink(*real); !st) return std::unexpected(st.error());
  return true;
}

}  // namespace host::agent_import

/*
 * Stores a plan document as a new Markdown file under the workspace's ".kiv/<kind>" folder and
 * later proves that the file is still the one recorded. Writing returns a relative path, a SHA-256
 * and a size; verifying takes that record and compares it with the disk. Both go through
 * resolve_artifact_dir, which refuses linked folders, and then open the file relative to the
 * canonical workspace. Names come from the title, the local minute and a counter.
 */
#include "domain/plans/artifact/artifact.hpp"

#include <unicode/uchar.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"

namespace host::plans::artifact {
namespace {

constexpr std::size_t kSlugChars = 64;
// Far below the 255-byte name limit, with room for the stamp, counter and extension.
constexpr std::size_t kSlugBytes = 200;

std::unexpected<Error> code(const char* text) { return std::unexpected(Error(ErrorCode::plan, text)); }

bool is_alphanumeric(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The bare "#" matters because the caller trims the line first, which turns an empty heading "# "
// into "#".
bool is_title_heading(std::string_view line) { return line == "#" || line.starts_with("# "); }

// The folder's entry as the checks see it: present, a real folder, not a link.
bool is_real_folder(const fs::FileInfo& info) { return info.exists && info.is_dir && !info.is_symlink; }

}  // namespace

// The first line that is not blank decides. "# Plan" returns the text unchanged; "## Steps" or
// "#Plan" is no title heading, so the title is put in front. Empty or blank text gets the heading
// as well.
std::string ensure_title_heading(std::string_view title, std::string_view markdown) {
  std::size_t start = 0;
  while (start < markdown.size()) {
    std::size_t nl = markdown.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? markdown.size() : nl;
    std::string_view line = markdown.substr(start, end - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim(line);
    if (!line.empty()) {
      if (is_title_heading(line)) return std::string(markdown);
      break;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string out = "# ";
  out.append(title);
  out += "\n\n";
  out.append(markdown);
  return out;
}

// Runs of other characters become one '-', and none is kept at the start: "Fix login (v2)!" gives
// "fix-login-v2-", and the final trim removes the last '-'. Lower-casing covers A to Z alone;
// other letters stay as written. A title with no letter or digit falls back to the kind.
std::string slug_of(std::string_view title, std::string_view kind) {
  const std::string_view text = base::trim(title);
  std::string slug;
  std::size_t chars = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = base::next_code_point(text, pos);
    if (is_alphanumeric(c)) {
      base::append_utf8(slug, c >= U'A' && c <= U'Z' ? c + 32 : c);
      ++chars;
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
      ++chars;
    }
    if (chars > kSlugChars - 1) break;
  }
  // The character limit does not bound the bytes: 64 characters of 4 bytes would take 256, so the
  // slug is cut to 200 bytes, 50 such characters, without splitting one.
  slug.resize(base::cut_at_boundary(slug, kSlugBytes).size());
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? std::string(kind) : slug;
}

// Uses the machine's time zone and stops at the minute, as in "20240305-0907", so two plans with
// one title in the same minute get equal stamps and need the counter.
std::string local_stamp(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M", &local);
  return std::string(buf, n);
}

// The stat does not follow links, so a link to a folder is refused like a plain file. After mkdir
// the path is looked at again, and the decision rests on what is there now.
Status ensure_real_directory(fs::Filesystem& fs, const std::string& path, bool create) {
  fs::FileInfo info = fs.stat(path, false);
  if (!info.exists) {
    if (!create) return code("PLAN_ARTIFACT_PATH_UNSAFE");
    if (auto made = fs.mkdir(path); !made) return code("PLAN_ARTIFACT_PATH_UNSAFE");
    info = fs.stat(path, false);
  }
  if (!is_real_folder(info)) return code("PLAN_ARTIFACT_PATH_UNSAFE");
  return {};
}

Result<ArtifactDir> resolve_artifact_dir(fs::Filesystem& fs, const std::string& workspace, std::string_view kind,
                                         bool create) {
  // Links in the workspace path itself are resolved here; the two folders below it must be real
  // ones. ".kiv" is checked before its child, since mkdir makes one level at a time.
  auto canonical = fs.canonical(workspace);
  if (!canonical) return code("PLAN_WORKSPACE_REQUIRED");
  const fs::FileInfo info = fs.stat(*canonical, false);
  if (!info.exists) return code("PLAN_WORKSPACE_REQUIRED");
  if (!is_real_folder(info)) return code("PLAN_ARTIFACT_PATH_UNSAFE");
  const std::string kiv = *canonical + "/.kiv";
  if (auto st = ensure_real_directory(fs, kiv, create); !st) return std::unexpected(st.error());
  std::string folder = kiv + "/" + std::string(kind);
  if (auto st = ensure_real_directory(fs, folder, create); !st) return std::unexpected(st.error());
  return ArtifactDir{std::move(*canonical), std::move(folder)};
}

Result<WrittenArtifact> write_plan_artifact(const std::string& workspace, std::string_view kind, std::string_view title,
                                            std::string_view markdown, const ArtifactIo& io) {
  if (markdown.empty()) return code("PLAN_INVALID_ARGUMENT");
  if (markdown.size() > kMaxMarkdownBytes) return code("PLAN_MARKDOWN_TOO_LARGE");
  fs::Filesystem& fs = io.files();
  auto dir = resolve_artifact_dir(fs, workspace, kind, true);
  if (!dir) return std::unexpected(dir.error());
  const std::string stamp = local_stamp(io.now_ms ? io.now_ms() : base::now_ms());
  const std::string slug = slug_of(title, kind);
  const std::string kind_text(kind);
  for (int n = 1; n <= kMaxNameCandidates; ++n) {
    std::string name = slug + "-" + stamp + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".md";
    auto file = fs.create_new_beneath(dir->workspace, {".kiv", kind_text, name});
    if (!file) {
      // A taken name moves on to the next candidate, "-2", then "-3", so an existing plan is not
      // overwritten. Any other error ends the loop at once.
      if (file.error().os_errno == EEXIST) continue;
      return code("PLAN_ARTIFACT_WRITE_FAILED");
    }
    std::string path = dir->folder + "/" + name;
    auto written = (*file)->append(markdown);
    // File data is synced before the close and the folder after it, so that the new directory
    // entry is durable too before success is reported. After a failed step the rest are skipped
    // and the partial file is removed.
    if (written) written = (*file)->sync();
    if (written) written = (*file)->close();
    if (written) written = fs.sync_dir(dir->folder);
    if (!written) {
      (void)(*file)->close();
      (void)fs.unlink(path);
      return code("PLAN_ARTIFACT_WRITE_FAILED");
    }
    // Hash and size describe exactly the bytes written, which verify_plan_artifact later compares.
    // The recorded path is relative to the workspace and uses '/'.
    records::PlanArtifact artifact{".kiv/" + kind_text + "/" + name, sha256_hex(markdown), markdown.size()};
    return WrittenArtifact{std::move(artifact), std::move(path)};
  }
  return code("PLAN_ARTIFACT_COLLISION_LIMIT");
}

Status verify_plan_artifact(const std::string& workspace, std::string_view kind, const records::PlanArtifact& artifact,
                            const ArtifactIo& io) {
  fs::Filesystem& fs = io.files();
  auto dir = resolve_artifact_dir(fs, workspace, kind, false);
  if (!dir) return std::unexpected(dir.error());

  // ".kiv", the kind and one plain ".md" name, whichever separator the record uses.
  const std::string_view path = artifact.relativePath;
  // Needed before the split, which drops empty parts and would let "/.kiv/plan/a.md" pass as a
  // relative path.
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return code("PLAN_ARTIFACT_PATH_UNSAFE");
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last part is stored as well. ".kiv\plan\a.md" gives
  // three parts. A "." is dropped except in first place, so "./.kiv/plan/a.md" has four parts and
  // is refused.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string_view part = path.substr(start, i - start);
    start = i + 1;
    if (part.empty() || (part == "." && !parts.empty())) continue;
    parts.emplace_back(part);
  }
  if (parts.size() != 3 || parts[0] != ".kiv" || parts[1] != kind) return code("PLAN_ARTIFACT_PATH_UNSAFE");
  const std::string& name = parts[2];
  if (name == "." || name == ".." || !base::is_valid_utf8(name) || name.size() <= 2 || !name.ends_with(".md"))
    return code("PLAN_ARTIFACT_PATH_UNSAFE");

  auto file = fs.open_read_beneath(dir->workspace, parts);
  if (!file) {
    const int err = file.error().os_errno;
    // ELOOP and ENOTDIR point to a link or a non-folder on the way, which counts as an unsafe
    // path; other failures, such as a missing file, mean not ready.
    return code(err == ELOOP || err == ENOTDIR ? "PLAN_ARTIFACT_PATH_UNSAFE" : "PLAN_ARTIFACT_NOT_READY");
  }
  auto info = (*file)->info();
  if (!info) return code("PLAN_ARTIFACT_NOT_READY");
  if (!info->is_file) return code("PLAN_ARTIFACT_PATH_UNSAFE");
  // Compared before the buffer is sized, so the amount read is bounded by the recorded size and
  // not by whatever the file has grown to.
  if (info->size != artifact.sizeBytes) return code("PLAN_ARTIFACT_HASH_MISMATCH");
  std::string content;
  content.resize(info->size);
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, so the loop continues until the buffer is full
  // or the file ends.
  while (got < content.size()) {
    auto n = (*file)->read(content.data() + got, content.size() - got);
    if (!n) return code("PLAN_ARTIFACT_NOT_READY");
    if (*n == 0) break;
    got += *n;
  }
  char extra = 0;
  // One more byte shows whether the file grew after its size was taken.
  auto more = (*file)->read(&extra, 1);
  if (got != content.size() || (more && *more != 0)) return code("PLAN_ARTIFACT_HASH_MISMATCH");
  if (sha256_hex(content) != artifact.sha256) return code("PLAN_ARTIFACT_HASH_MISMATCH");
  return {};
}

}  // namespace host::plans::artifact

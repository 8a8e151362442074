/*
 * Replaces a file in four steps: create a temporary, write it, flush and close it, rename it over
 * the target. The first failing step ends the work and is reported with its path and error, which
 * whole_file_error turns into a message.
 */
#include "domain/user_memory/whole_file.hpp"

#include "core/fs/replace.hpp"
#include "core/fs/temporary.hpp"
#include "domain/user_memory/scopes.hpp"

namespace host::user_memory {

std::expected<void, WholeFileFailure> replace_whole_file(fs::Filesystem& fs, const std::string& file,
                                                         std::string_view text) {
  using Step = WholeFileFailure::Step;
  auto tmp = fs::create_temporary(fs, file);
  if (!tmp) return std::unexpected(WholeFileFailure{Step::create, file, std::move(tmp.error())});
  auto failed = [&](Step step, Error error) {
    (void)fs.unlink(tmp->path);
    return std::unexpected(WholeFileFailure{step, step == Step::replace ? file : tmp->path, std::move(error)});
  };
  if (auto st = tmp->file->append(text); !st) return failed(Step::write, std::move(st.error()));
  // Flushed before the rename, so that the file's name does not come to point at content not yet
  // on disk.
  if (auto st = tmp->file->sync(); !st) return failed(Step::sync, std::move(st.error()));
  if (auto st = tmp->file->close(); !st) return failed(Step::sync, std::move(st.error()));
  if (auto st = fs::rename_into_place(fs, tmp->path, file); !st) return failed(Step::replace, std::move(st.error()));
  return {};
}

Error whole_file_error(const WholeFileFailure& failure) {
  switch (failure.step) {
    case WholeFileFailure::Step::create:
      return with_context(failure.error, "create temporary for " + failure.path);
    case WholeFileFailure::Step::replace:
      return with_context(failure.error, "replace " + failure.path);
    case WholeFileFailure::Step::write:
    case WholeFileFailure::Step::sync:
      break;
  }
  return failure.error;
}

}  // namespace host::user_memory

// Transcripts can be large: they are read through an 8 KiB buffer and written line by line.
#include <algorithm>
#include <array>

#include "services/data_relocation/data_relocation.hpp"
#include "services/data_relocation/temporary.hpp"
#include "core/records/json_reader.hpp"
#include "core/records/json_writer.hpp"

namespace host::data_relocation {
namespace {

// Splits what a file gives into lines; a line keeps whether it ended with a line feed.
class LineReader {
 public:
  explicit LineReader(fs::ReadableFile& file) : file_(file) {}

  // False at the end of the file.
  Result<bool> next(std::string& line, bool& ended) {
    line.clear();
    for (;;) {
      if (pos_ < filled_) {
        const char* begin = buf_.data() + pos_;
        const char* end = buf_.data() + filled_;
        const char* nl = std::find(begin, end, '\n');
        line.append(begin, nl);
        pos_ += static_cast<std::size_t>(nl - begin);
        if (nl != end) {
          ++pos_;
          ended = true;
          return true;
        }
      }
      auto got = file_.read(buf_.data(), buf_.size());
      if (!got) return std::unexpected(got.error());
      if (*got == 0) {
        ended = false;
        return !line.empty();
      }
      pos_ = 0;
      filled_ = *got;
    }
  }

 private:
  fs::ReadableFile& file_;
  std::array<char, 8192> buf_{};
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace

Status relocate_transcripts(fs::Filesystem& fs, const RelocationRoots& roots, const std::string& file) {
  auto present = is_regular_file(fs, file);
  if (!present || !*present) return present ? Status{} : Status(std::unexpected(present.error()));
  auto tmp = Temporary::create(fs, file);
  if (!tmp) return std::unexpected(tmp.error());
  auto in = fs.open_read(file, false);
  if (!in) return std::unexpected(in.error());
  LineReader lines(**in);
  std::string line;
  bool ended = false;
  bool changed = false;
  for (;;) {
    auto more = lines.next(line, ended);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto value = records::parse_json(line);
    std::string out;
    if (value && rewrite_json_paths(roots, *value)) {
      out = records::to_json_text(*value);
      changed = true;
    } else if (value || !ended) {
      // A cut-off last line is kept as it is: the host skips it when it reads.
      out = line;
    } else {
      return std::unexpected(Error(std::move(value.error())).context("parse relocation transcript"));
    }
    if (ended) out += '\n';
    if (auto st = tmp->append(out); !st) return st;
  }
  if (!changed) {
    tmp->discard();
    return {};
  }
  return tmp->commit();
}

}  // namespace host::data_relocation

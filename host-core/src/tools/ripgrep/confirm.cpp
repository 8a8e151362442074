#include "tools/ripgrep/confirm.hpp"

#include <algorithm>
#include <numeric>

#include "tools/denylist/denylist.hpp"

namespace host::tools::ripgrep_detail {
namespace {

std::string_view without_line_end(std::string_view line) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<ConfirmedFile> confirm_lines(fs::Filesystem& fs, const fs::Beneath& at,
                                           const std::vector<ReportedLine>& lines) {
  auto file = fs::open_read_at(fs, at);
  if (!file) return std::nullopt;
  auto info = (*file)->info();
  if (!info || !info->is_file) return std::nullopt;
  // rg went by the name it met; another name of the same file may be a denied one.
  if (is_multiply_linked(info->is_file, info->links)) return std::nullopt;
  ConfirmedFile out{info->mtime_ms, std::vector<bool>(lines.size(), false)};

  std::vector<std::size_t> order(lines.size());
  std::iota(order.begin(), order.end(), 0);
  std::erase_if(order, [&](std::size_t i) { return lines[i].number == 0; });
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lines[a].number < lines[b].number; });
  std::size_t next = 0;  // into `order`: the next line wanted

  std::uint64_t number = 1;
  std::string current;  // the wanted line so far, never much longer than the reported one
  auto finish_line = [&] {
    while (next < order.size() && lines[order[next]].number == number) {
      const auto& reported = lines[order[next]];
      out.holds[order[next]] = without_line_end(current) == without_line_end(reported.bytes);
      ++next;
    }
    current.clear();
    ++number;
  };

  bool mid_line = false;  // bytes of a line read since the last line feed
  std::string buf(65536, '\0');
  while (next < order.size()) {
    auto got = (*file)->read(buf.data(), buf.size());
    if (!got || *got == 0) break;
    std::string_view chunk(buf.data(), *got);
    while (!chunk.empty() && next < order.size()) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (lines[order[next]].number == number) {
        // Two bytes past the reported length already tell a different line.
        const std::size_t room = lines[order[next]].bytes.size() + 2;
        if (current.size() < room) current.append(piece.substr(0, room - current.size()));
      }
      if (nl == std::string_view::npos) {
        mid_line = mid_line || !piece.empty();
        break;
      }
      mid_line = false;
      finish_line();
      chunk.remove_prefix(nl + 1);
    }
  }
  // A last line without a line feed.
  if (mid_line && next < order.size() && lines[order[next]].number == number) finish_line();
  return out;
}

}  // namespace host::tools::ripgrep_detail

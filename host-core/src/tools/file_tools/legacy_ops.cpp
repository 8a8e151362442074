/*
 * Turns a byte-range replacement into one line operation by building the new text, splitting both
 * texts into lines and trimming the lines they share at the start and the end.
 */
#include "tools/file_tools/file_tools.hpp"
#include "tools/hashline/tag.hpp"

namespace host::tools {

std::optional<std::string> legacy_edit_to_ops(std::string_view text, std::size_t offset, std::size_t old_len,
                                              std::string_view new_string) {
  std::string replaced(text.substr(0, offset));
  replaced += new_string;
  replaced += text.substr(offset + old_len);
  const auto old_lines = hashline::tag::split_lines(text);
  const auto new_lines = hashline::tag::split_lines(replaced);
  const std::size_t m = old_lines.size(), n = new_lines.size();

  std::size_t j = 0;
  while (j < m && j < n && old_lines[j] == new_lines[j]) ++j;
  // The bounds keep the shared tail from overlapping the shared head: with lines a, a becoming a,
  // a, a, j is 2 and k stays 0, giving "PUT >2:" and one added line.
  std::size_t k = 0;
  while (k < n - j && k < m - j && old_lines[m - 1 - k] == new_lines[n - 1 - k]) ++k;

  const bool changed_old = m - k > j;
  const bool added_new = n - k > j;
  std::string ops;
  if (!changed_old && !added_new) return std::nullopt;
  if (!changed_old) {
    ops = j == 0 ? "PUT <1:\n" : "PUT >" + std::to_string(j) + ":\n";
  } else if (!added_new) {
    return "CUT " + std::to_string(j + 1) + ".=" + std::to_string(m - k) + "\n";
  } else {
    // Lines a, b, c with b replaced by x give j = 1 and k = 1, hence "PUT 2.=2:".
    ops = "PUT " + std::to_string(j + 1) + ".=" + std::to_string(m - k) + ":\n";
  }
  for (std::size_t i = j; i < n - k; ++i) {
    ops += '+';
    ops += new_lines[i];
    ops += '\n';
  }
  return ops;
}

}  // namespace host::tools

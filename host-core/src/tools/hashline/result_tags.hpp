#pragma once
// Tags for the files a search result names, and the "tags" member that carries them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fs/beneath.hpp"
#include "core/fs/fs.hpp"
#include "tools/hashline/view_state.hpp"

namespace host::tools::hashline {

// Reads, tests, decodes and tags one result file and records its matched lines as seen.
// Gives (display path, tag), or nothing for a file that cannot be read, is not a regular
// file of one name, or is binary by its first bytes. The file is read once through a small
// buffer; its text is held only when the view state keeps it.
std::optional<std::pair<std::string, std::string>> tag_result_file(fs::Filesystem& fs, const std::string& file_path,
                                                                   const std::string& display_path,
                                                                   const std::optional<ViewContext>& ctx,
                                                                   const std::vector<std::uint32_t>& matched_lines);

// The same for a file opened beneath its approved root.
std::optional<std::pair<std::string, std::string>> tag_result_at(fs::Filesystem& fs, const fs::Beneath& at,
                                                                 const std::string& file_path,
                                                                 const std::string& display_path,
                                                                 const std::optional<ViewContext>& ctx,
                                                                 const std::vector<std::uint32_t>& matched_lines);

// One result file read, tested, decoded and tagged, for record_result_view to record: the two
// halves of tag_result_at, so that several files can be read at once and recorded in order.
struct ResultScan {
  std::string tag;
  std::optional<std::string> text;  // when the view state keeps it
};
std::optional<ResultScan> scan_result_file(Result<std::unique_ptr<fs::ReadableFile>> file);
// Records the file's matched lines as seen, when there is a view state.
void record_result_view(const std::optional<ViewContext>& ctx, const std::string& file_path, const ResultScan& scan,
                        const std::vector<std::uint32_t>& matched_lines);

// Adds "tags" (display path to tag) when at least one file was tagged.
void insert_tags_field(nlohmann::json& result, const std::map<std::string, std::string>& tags);

}  // namespace host::tools::hashline

#pragma once
// The overview of every memory scope (counts, sizes, last change) and the clearing of one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/user_memory.hpp"

namespace host::user_memory {

inline constexpr int kMaxTreeDepth = 32;

// A project the database knows, as the overview names it.
struct MemoryProjectRef {
  std::string key;
  std::string title;
  std::optional<std::string> projectPath;
};

struct MemoryTreeStats {
  std::uint64_t fileCount = 0;
  std::uint64_t directoryCount = 0;
  std::uint64_t sizeBytes = 0;  // saturating
  std::optional<std::int64_t> latest_ms;
};

// Counts the tree below `folder` without following links; a link's own time still counts.
// Folders deeper than 32 levels are counted but not looked into.
Result<MemoryTreeStats> measure_tree(const std::string& folder, int depth, fs::Filesystem& fs = fs::real());

Result<records::MemoryScopeSummary> summarize_scope(std::string_view scope, const std::optional<std::string>& project_id,
                                                    const std::optional<std::string>& project_path,
                                                    const std::string& title, const std::string& folder,
                                                    fs::Filesystem& fs = fs::real());

// The global scope, then every project scope holding files, sorted by title.
Result<records::MemoryOverview> read_overview(const std::string& data_dir, const std::vector<MemoryProjectRef>& projects,
                                              fs::Filesystem& fs = fs::real());

// Moves the scope folder aside, puts an empty one in its place and deletes the old tree; the
// old tree goes back when it cannot be deleted and the new folder is still empty.
Result<records::MemoryClearResult> clear_memory(const std::string& data_dir, std::string_view scope,
                                                const std::optional<std::string>& project_id,
                                                const std::vector<MemoryProjectRef>& projects,
                                                fs::Filesystem& fs = fs::real());

nlohmann::json write_scope_summary_json(const records::MemoryScopeSummary& summary);
nlohmann::json write_clear_result_json(const records::MemoryClearResult& result);

}  // namespace host::user_memory

#pragma once
// Moving the data folder: the caller copies it whole, then runs the host once with
// `--relocate-data <old-root> <copied-root>`. Every stored absolute path into the old folder
// is rewritten, inside the copy only, to the same place in the copy. The old folder is only
// read to recognise paths. Each file is rewritten through a temporary sibling, so a kill at
// any moment leaves every file whole, and a second run finishes the copy.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace host::data_relocation {

inline constexpr std::string_view kUsage = "usage: yorl-work-host-core --relocate-data <old-root> <copied-root>";

struct RelocationRoots {
  std::string old_root;            // as given on the command line
  std::string old_root_canonical;  // links resolved
  std::string new_root;            // as given on the command line
};

enum class Handled { no, yes };

// Reads the arguments after the program name: not handled unless the first one is
// "--relocate-data"; then relocates and answers handled, or the first failure.
Result<Handled> run_relocation_mode(int argc, const char* const* argv, fs::Filesystem& fs = fs::real());

// The same place below new_root, for an absolute path below either old root without "..".
std::optional<std::string> rewrite_path(const RelocationRoots& roots, std::string_view path);
// Rewrites the path members of a JSON value in place; whether anything changed.
bool rewrite_json_paths(const RelocationRoots& roots, nlohmann::json& value);

// Whether a regular file (or folder) is there, read without following a link: absent is
// false, anything else of that name is an error.
Result<bool> is_regular_file(fs::Filesystem& fs, const std::string& path);
Result<bool> is_regular_directory(fs::Filesystem& fs, const std::string& path);

Status relocate_transcripts(fs::Filesystem& fs, const RelocationRoots& roots, const std::string& file);
Status relocate_json_document(fs::Filesystem& fs, const RelocationRoots& roots, const std::string& file);
Status relocate_capability_state(fs::Filesystem& fs, const RelocationRoots& roots, const std::string& file);
Status relocate_plugin_registry(fs::Filesystem& fs, const RelocationRoots& roots, const std::string& file);
// The file:// package addresses of the marketplace cache (the samples live in the data folder).
Status relocate_market_catalog(fs::Filesystem& fs, const RelocationRoots& roots, const std::string& file);
// kiv.sqlite of new_root in one transaction, ending with a truncating checkpoint.
Status relocate_database(fs::Filesystem& fs, const RelocationRoots& roots);

// Removes the temporaries a killed relocation left beside the files it rewrites.
void sweep_relocation_leftovers(fs::Filesystem& fs, const std::string& data_dir);

}  // namespace host::data_relocation

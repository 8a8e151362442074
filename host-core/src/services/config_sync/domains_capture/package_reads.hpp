#pragma once
// A skill package's files read for a capture under the skills store's own rules (no link, no
// SKILL.md, names that travel, the same limits and refusals), but beneath one held handle of
// the package's folder: each file is opened from it as a regular file, looked at once through
// its open handle and read straight into its resource, which is hashed as it is read.
#include <string>
#include <utility>
#include <vector>

#include "services/config_sync/crypto/primitives.hpp"
#include "services/config_sync/domains_capture/resource_ids.hpp"
#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace host::config_sync::domains_capture {

using PackageResources = std::vector<std::pair<std::string, HashedContent>>;  // by package path

// The files below `root` (a package folder the store approved), sorted by path.
Result<PackageResources> read_package_resources(const std::string& root, const crypto::Key& vault_key,
                                                fs::Filesystem& fs);

}  // namespace host::config_sync::domains_capture

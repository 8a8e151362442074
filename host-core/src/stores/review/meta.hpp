#pragma once
// Snapshot ids and folders, the file digest, and the "meta.json" record of one snapshot.
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/fs/beneath.hpp"
#include "stores/review/summary.hpp"

namespace host::review {

using records::SnapshotMeta;

inline constexpr std::string_view kSnapshotRoot = "review-changes";

// Lower-case hex SHA-256 of a file's content, streamed in 64 KiB blocks.
Result<std::string> hash_file(const std::string& path, fs::Filesystem& fs = fs::real());
// The same of a file opened beneath its approved root.
Result<std::string> hash_file_at(const fs::Beneath& at, fs::Filesystem& fs = fs::real());
// The digest of what is left to read of an open file.
Result<std::string> hash_open_file(fs::ReadableFile& file);

// `path` in the data folder named from it, so its reads and writes follow no link there.
fs::Beneath in_data_dir(const std::string& data_dir, const std::string& path);

// "<data>/review-changes/<session>/<snapshot>"; "invalid snapshot id" is checked before
// "invalid session id".
Result<std::string> validate_snapshot_id(const std::string& data_dir, std::string_view session_id,
                                         std::string_view snapshot_id);
Result<std::string> session_snapshot_dir(const std::string& data_dir, std::string_view session_id);

// Two-space indented JSON in record order, no final line feed; the hashes left out when absent.
std::string encode_snapshot_meta(const SnapshotMeta& meta);
// An object by member name or an array in record order. Unknown members are ignored.
Result<SnapshotMeta> deserialize_snapshot_meta(std::string_view text);

Result<SnapshotMeta> read_snapshot_meta(const std::string& data_dir, std::string_view session_id,
                                        std::string_view snapshot_id, fs::Filesystem& fs = fs::real());
Status write_snapshot_meta(const std::string& meta_path, const SnapshotMeta& meta, fs::Filesystem& fs = fs::real());
Status write_snapshot_meta_at(const fs::Beneath& meta_path, const SnapshotMeta& meta, fs::Filesystem& fs = fs::real());

}  // namespace host::review

/*
 * Keeps one checkpoint record per session on disk, and keeps an older record from overwriting a
 * newer one or bringing back a removed one. A save numbers its record at once, then either writes
 * it or stages it in the current transcript scope. Both routes end in the same write, which
 * compares that number with the mark kept for the path while holding the path's lock. Removal
 * raises the same mark; loading reads the file without the lock.
 */
#include "transcripts/inflight.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "base/utf8.hpp"
#include "transcripts/line_text.hpp"
#include "transcripts/lines.hpp"
#include "transcripts/log.hpp"
#include "transcripts/paths.hpp"
#include "transcripts/transcript.hpp"
#include "transcripts/write_scope.hpp"

namespace host::transcripts {
namespace {

// Shared by all paths; the first number handed out is 1, above the initial mark of 0 in a new
// entry.
std::atomic<std::uint64_t> g_sequence{0};

struct GateEntry {
  std::mutex mu;
  std::uint64_t last = 0;  // sequence of the last write (or removal) that reached the disk
};

struct Gate {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<GateEntry>> entries;
};

// The map's lock covers just the lookup. Callers then hold the entry's own lock during disk work,
// so one slow path does not hold up another.
std::shared_ptr<GateEntry> gate_entry(const std::string& path) {
  static Gate gate;
  std::lock_guard lock(gate.mu);
  auto& entry = gate.entries[path];
  if (!entry) entry = std::make_shared<GateEntry>();
  return entry;
}

}  // namespace

std::uint64_t next_checkpoint_sequence() { return g_sequence.fetch_add(1) + 1; }

std::string serialize_inflight_record(const records::InflightRecord& record) {
  std::string text;
  append_record_text(text, record);
  return text;
}

// If number 5 lands before number 4 for the same path, 4 finds a mark of 5 and returns success
// without touching the file. The mark moves only after the folder flush, so a failed write can be
// tried again under the same number.
Status write_json_atomically(const std::string& path, std::string_view text, std::uint64_t sequence,
                             fs::Filesystem& fs) {
  auto entry = gate_entry(path);
  std::lock_guard lock(entry->mu);
  if (entry->last >= sequence) return {};  // a newer checkpoint is on disk already
  const std::string tmp = path + ".tmp";
  auto file = fs.open_write(tmp, true);
  if (!file) return std::unexpected(file.error());
  std::string data(text);
  data += '\n';
  if (auto st = (*file)->append(data); !st) return st;
  // The data has to reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (auto st = (*file)->sync(); !st) return std::unexpected(std::move(st.error()).context("flush " + tmp));
  if (auto st = (*file)->close(); !st) return st;
  if (auto st = fs.rename(tmp, path); !st) return std::unexpected(std::move(st.error()).context("replace " + path));
  const std::string folder = fs::parent_of(path);
  if (auto st = fs.sync_dir(folder); !st) return std::unexpected(std::move(st.error()).context("flush " + folder));
  entry->last = sequence;
  return {};
}

// The closure holds `fs` by reference, so the filesystem must outlive the staged write.
bool stage_checkpoint_write(StagedCheckpointWrite write, fs::Filesystem& fs) {
  auto* scope = current_transcript_scope();
  if (!scope) return false;
  scope->stage([write = std::move(write), &fs]() { return write_json_atomically(write.path, write.text, write.sequence, fs); });
  return true;
}

Status commit_staged_writes(std::vector<StagedCheckpointWrite> writes, fs::Filesystem& fs) {
  for (const auto& write : writes)
    if (auto st = write_json_atomically(write.path, write.text, write.sequence, fs); !st) return st;
  return {};
}

// With a scope open, success only means staged: a disk error shows when the staged write runs. The
// number is taken here, so saves rank by when they were made, not by when they are written.
Status save_inflight_checkpoint(const std::string& data_dir, std::string_view session_id,
                                const records::InflightRecord& record, fs::Filesystem& fs) {
  auto path = session_file_path(data_dir, session_id, kInflightSuffix);
  if (!path) return std::unexpected(path.error());
  if (auto st = fs::create_dirs(fs, sessions_dir(data_dir)); !st) return st;
  StagedCheckpointWrite write{*path, serialize_inflight_record(record), next_checkpoint_sequence()};
  if (current_transcript_scope()) {
    stage_checkpoint_write(std::move(write), fs);
    return {};
  }
  return write_json_atomically(write.path, write.text, write.sequence, fs);
}

// Invalid text or another schema counts as no checkpoint; a bad id or a failed read of an existing
// file is an error.
Result<std::optional<records::InflightRecord>> load_inflight_checkpoint(const std::string& data_dir,
                                                                        std::string_view session_id,
                                                                        fs::Filesystem& fs) {
  using Out = std::optional<records::InflightRecord>;
  auto path = session_file_path(data_dir, session_id, kInflightSuffix);
  if (!path) return std::unexpected(path.error());
  if (!fs.stat(*path).exists) return Out{};
  auto text = fs.read_file(*path);
  if (!text) {
    // The file can vanish between the first check and the read, which also counts as no
    // checkpoint.
    if (!fs.stat(*path).exists) return Out{};
    return std::unexpected(std::move(text.error()).context("read " + *path));
  }
  std::string_view body = trim(*text);
  auto record = base::is_valid_utf8(body) ? records::parse_inflight_record(body)
                                    : std::unexpected(std::string("stream did not contain valid UTF-8"));
  if (!record) {
    logger()->warn("skipping invalid inflight checkpoint path={} error={}", *path, record.error());
    return Out{};
  }
  if (record->schema != 1) return Out{};
  return Out(std::move(*record));
}

// If a staged save holds number 7, this raises the mark to 7 and the later write is dropped
// instead of bringing the file back; the next save gets 8 and goes through. The mark rises even
// when there is no file.
Status remove_inflight_checkpoint(const std::string& data_dir, std::string_view session_id, fs::Filesystem& fs) {
  auto path = session_file_path(data_dir, session_id, kInflightSuffix);
  if (!path) return std::unexpected(path.error());
  auto entry = gate_entry(*path);
  std::lock_guard lock(entry->mu);
  // Every save numbered so far is older than this removal.
  entry->last = std::max(entry->last, g_sequence.load());
  if (!fs.stat(*path, false).exists) return {};
  if (auto st = fs.unlink(*path); !st) {
    if (!fs.stat(*path, false).exists) return {};
    return std::unexpected(std::move(st.error()).context("remove " + *path));
  }
  return {};
}

Result<std::vector<std::string>> list_inflight_checkpoints(const std::string& data_dir, fs::Filesystem& fs) {
  return list_ids_with_suffix(data_dir, kInflightSuffix, fs);
}

}  // namespace host::transcripts

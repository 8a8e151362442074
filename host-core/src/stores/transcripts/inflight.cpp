/*
 * Saves, loads, lists and removes the checkpoint file of each session, letting writes reach the
 * disk only in the order of their sequence numbers. A save holds the gate entry of its path, takes
 * the next number, and then either queues the write in the current transcript scope or performs it
 * at once. Both routes end in the same gated write, which compares the number with the last one
 * recorded in the entry. Removal goes through the same entry and raises that record, so saves
 * still queued turn into no-ops.
 */
#include "stores/transcripts/inflight.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "core/base/trim.hpp"
#include "core/base/utf8.hpp"
#include "core/fs/temporary.hpp"
#include "stores/transcripts/line_text.hpp"
#include "stores/transcripts/lines.hpp"
#include "stores/transcripts/log.hpp"
#include "stores/transcripts/paths.hpp"
#include "stores/transcripts/transcript.hpp"
#include "stores/transcripts/write_scope.hpp"

namespace host::transcripts {
namespace {

std::atomic<std::uint64_t> g_sequence{0};

// The table holds its entries weakly: an entry lives while a save, a staged write or a
// removal of its path holds it, and leaves the table with the last of them. A sequence is
// taken only after its entry is held, so no write numbered before a pruning can follow it.
struct Gate {
  // Guards only the map and is released before any file work; writes to one path are serialized by
  // the mutex in its entry, so a slow disk write does not block other paths.
  std::mutex mu;
  std::map<std::string, std::weak_ptr<GateEntry>, std::less<>> entries;
};

Gate& gate() {
  static Gate instance;
  return instance;
}

void prune(const std::string& path) {
  auto& g = gate();
  std::lock_guard lock(g.mu);
  auto it = g.entries.find(path);
  // Another holder may have put a new entry in its place meanwhile.
  if (it != g.entries.end() && it->second.expired()) g.entries.erase(it);
}

}  // namespace

struct GateEntry {
  std::mutex mu;
  // Zero lies below the first number handed out, 1, so a new entry lets any write through.
  std::uint64_t last = 0;  // sequence of the last write (or removal) that reached the disk
};

std::shared_ptr<GateEntry> hold_gate_entry(const std::string& path) {
  auto& g = gate();
  std::lock_guard lock(g.mu);
  auto& slot = g.entries[path];
  // An expired slot may still be waiting for its prune; it is then refilled below, and the late
  // prune finds a live entry and leaves it alone.
  if (auto live = slot.lock()) return live;
  std::shared_ptr<GateEntry> fresh(new GateEntry, [path](GateEntry* e) {
    delete e;
    // The weak reference has already expired when the deleter runs, which is what lets prune
    // recognize the slot as dead. Prune takes the table lock, so the last holder must not let go
    // while holding it.
    prune(path);
  });
  slot = fresh;
  return fresh;
}

std::size_t checkpoint_gate_size() {
  auto& g = gate();
  std::lock_guard lock(g.mu);
  return g.entries.size();
}

std::uint64_t next_checkpoint_sequence() { return g_sequence.fetch_add(1) + 1; }

std::string serialize_inflight_record(const records::InflightRecord& record) {
  std::string text;
  append_record_text(text, record);
  return text;
}

Status write_json_atomically(const std::string& path, std::string_view text, std::uint64_t sequence,
                             fs::Filesystem& fs) {
  return write_json_atomically(path, text, sequence, hold_gate_entry(path), fs);
}

Status write_json_atomically(const std::string& path, std::string_view text, std::uint64_t sequence,
                             const std::shared_ptr<GateEntry>& entry, fs::Filesystem& fs) {
  std::lock_guard lock(entry->mu);
  // If 7 is written before 6, then 6 finds last at 7 and reports success without touching the
  // file. An equal number is skipped too.
  if (entry->last >= sequence) return {};  // a newer checkpoint is on disk already
  auto file = fs::create_temporary(fs, path);
  if (!file) return std::unexpected(file.error());
  std::string data(text);
  data += '\n';
  Status st = file->file->append(data);
  if (st) st = fs::replace_with_temporary(fs, *file->file, file->path, path);
  if (!st) {
    (void)fs.unlink(file->path);
    return st;
  }
  // Recorded only after the replacement succeeded, so a failed write can be tried again with the
  // same number.
  entry->last = sequence;
  return {};
}

bool stage_checkpoint_write(StagedCheckpointWrite write, fs::Filesystem& fs) {
  auto* scope = current_transcript_scope();
  if (!scope) return false;
  if (!write.gate) write.gate = hold_gate_entry(write.path);
  // The closure owns the path, text and gate entry but only refers to fs, which must therefore
  // outlive the scope's queued writes.
  scope->stage([write = std::move(write), &fs]() {
    return write_json_atomically(write.path, write.text, write.sequence, write.gate, fs);
  });
  return true;
}

Status commit_staged_writes(std::vector<StagedCheckpointWrite> writes, fs::Filesystem& fs) {
  for (auto& write : writes) {
    if (!write.gate) write.gate = hold_gate_entry(write.path);
    // Writes done before a failure stay on disk; those after it are not attempted.
    if (auto st = write_json_atomically(write.path, write.text, write.sequence, write.gate, fs); !st) return st;
  }
  return {};
}

Status save_inflight_checkpoint(const std::string& data_dir, std::string_view session_id,
                                const records::InflightRecord& record, fs::Filesystem& fs) {
  auto path = checked_session_file(data_dir, session_id, kInflightSuffix, fs);
  if (!path) return std::unexpected(path.error());
  if (auto st = fs::create_dirs(fs, sessions_dir(data_dir)); !st) return st;
  auto entry = hold_gate_entry(*path);  // held before the sequence is taken
  StagedCheckpointWrite write{*path, serialize_inflight_record(record), next_checkpoint_sequence(), entry};
  if (current_transcript_scope()) {
    // Success here means only that the write is queued; a disk error surfaces when the queued
    // write runs.
    stage_checkpoint_write(std::move(write), fs);
    return {};
  }
  return write_json_atomically(write.path, write.text, write.sequence, entry, fs);
}

Result<std::optional<records::InflightRecord>> load_inflight_checkpoint(const std::string& data_dir,
                                                                        std::string_view session_id,
                                                                        fs::Filesystem& fs) {
  using Out = std::optional<records::InflightRecord>;
  auto path = checked_session_file(data_dir, session_id, kInflightSuffix, fs);
  if (!path) return std::unexpected(path.error());
  if (!fs.stat(*path, false).exists) return Out{};
  auto text = fs.read_file(*path, false);
  if (!text) {
    // The file may vanish between the first look and the read; that counts as no checkpoint, not
    // as an error.
    if (!fs.stat(*path, false).exists) return Out{};
    return std::unexpected(std::move(text.error()).context("read " + *path));
  }
  std::string_view body = base::trim_ascii(*text);
  auto record = base::is_valid_utf8(body) ? records::parse_inflight_record(body)
                                    : std::unexpected(std::string("stream did not contain valid UTF-8"));
  if (!record) {
    logger()->warn("skipping invalid inflight checkpoint path={} error={}", *path, record.error());
    return Out{};
  }
  if (record->schema != 1) return Out{};
  return Out(std::move(*record));
}

Status remove_inflight_checkpoint(const std::string& data_dir, std::string_view session_id, fs::Filesystem& fs) {
  auto path = checked_session_file(data_dir, session_id, kInflightSuffix, fs);
  if (!path) return std::unexpected(path.error());
  auto entry = hold_gate_entry(*path);
  // Declared after the entry so that the mutex is unlocked before the entry can be freed.
  std::lock_guard lock(entry->mu);
  // Every save numbered so far is older than this removal.
  entry->last = std::max(entry->last, g_sequence.load());
  // Checked only after last was raised, because a queued save may not have created the file yet.
  // With save 5 queued, last becomes 5 and that save is skipped, while a later save numbered 6 is
  // written.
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

#pragma once
// <id>.inflight.json: the newest saved state of a reply that is still streaming. Inside a
// request a save is staged and written after the handler returns; every write passes a
// per-path gate so an older checkpoint never replaces a newer one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/transcript.hpp"

namespace host::transcripts {

// One path's place in the write gate: its mutex and the last sequence on disk.
struct GateEntry;

// The gate entry of a path, created when missing. The table forgets it once every holder
// has let it go, so the gate does not grow with every session ever checkpointed.
std::shared_ptr<GateEntry> hold_gate_entry(const std::string& path);

// How many paths the gate holds now.
std::size_t checkpoint_gate_size();

// One deferred checkpoint write held in a request's transcript scope.
struct StagedCheckpointWrite {
  std::string path;
  std::string text;  // without the final "\n"
  std::uint64_t sequence = 0;
  std::shared_ptr<GateEntry> gate;  // held from before the sequence was taken until the write
};

// The record as file text: compact, in declaration order.
std::string serialize_inflight_record(const records::InflightRecord& record);

// Stages the write in the calling request's scope, or writes it now outside any request.
Status save_inflight_checkpoint(const std::string& data_dir, std::string_view session_id,
                                const records::InflightRecord& record, fs::Filesystem& fs = fs::real());

// Writes through the gate: temporary sibling, flush, rename. A write whose sequence is not
// newer than the last one written (or removed) for the path succeeds without writing.
Status write_json_atomically(const std::string& path, std::string_view text, std::uint64_t sequence,
                             fs::Filesystem& fs = fs::real());
Status write_json_atomically(const std::string& path, std::string_view text, std::uint64_t sequence,
                             const std::shared_ptr<GateEntry>& entry, fs::Filesystem& fs = fs::real());

// Hands one write to the current request's scope; false when no scope is bound.
bool stage_checkpoint_write(StagedCheckpointWrite write, fs::Filesystem& fs = fs::real());

// Writes the entries in order and stops at the first failure.
Status commit_staged_writes(std::vector<StagedCheckpointWrite> writes, fs::Filesystem& fs = fs::real());

Result<std::optional<records::InflightRecord>> load_inflight_checkpoint(const std::string& data_dir,
                                                                        std::string_view session_id,
                                                                        fs::Filesystem& fs = fs::real());

// Deletes the checkpoint at once, through the gate so that no save staged before can bring
// it back. A missing file is no failure.
Status remove_inflight_checkpoint(const std::string& data_dir, std::string_view session_id,
                                  fs::Filesystem& fs = fs::real());

Result<std::vector<std::string>> list_inflight_checkpoints(const std::string& data_dir,
                                                           fs::Filesystem& fs = fs::real());

// The next checkpoint sequence number (the first is 1).
std::uint64_t next_checkpoint_sequence();

}  // namespace host::transcripts

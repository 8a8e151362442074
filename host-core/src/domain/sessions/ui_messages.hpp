#pragma once
// The two forms of a message: the transcript record (typed blocks plus meta) and the flat
// UiMessage the shell sees; conversions both ways, the searchable text, display cuts and
// fresh ids for a branch copy.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/messages.hpp"
#include "core/records/transcript.hpp"

namespace host::sessions {

using IdMap = std::map<std::string, std::string>;

records::UiMessage build_ui_message(records::MessageRecord record);

// The record and the searchable text (none for tool entries).
std::pair<records::MessageRecord, std::optional<std::string>> ui_message_to_record(const records::UiMessage& message);

// The same with the content moved out of `message` into the record; the searchable text is
// the record's own text block (null for a tool entry), valid while the record's blocks are
// left alone. A big message is held once on its way to the transcript and the index.
struct RecordWithText {
  records::MessageRecord record;
  const std::string* text = nullptr;
};
RecordWithText ui_message_into_record(records::UiMessage& message);

struct RecordsAndTexts {
  std::vector<records::MessageRecord> records;
  std::vector<std::optional<std::string>> texts;
};
RecordsAndTexts ui_messages_to_records(const std::vector<records::UiMessage>& messages);

// The text a stored record gives the messages index: the joined text blocks, none when empty
// or for a tool entry.
std::optional<std::string> searchable_text(const records::MessageRecord& record);

nlohmann::json serialize_ui_message(const records::UiMessage& message);
nlohmann::json serialize_message_attachment(const records::MessageAttachment& attachment);
nlohmann::json serialize_message_usage(const records::MessageUsage& usage);

// An attachment block as a MessageAttachment; none for any other block.
std::optional<records::MessageAttachment> parse_attachment(const nlohmann::json& block);

// A cheap hash of an id from its length and its first and last eight bytes: ids that differ
// anywhere else collide, which only sends a window the long way.
inline std::uint64_t id_sketch(std::string_view id) {
  std::uint64_t head = 0, tail = 0;
  const std::size_t n = std::min<std::size_t>(id.size(), 8);
  std::memcpy(&head, id.data(), n);
  std::memcpy(&tail, id.data() + id.size() - n, n);
  std::uint64_t h = (head ^ id.size()) * 0x9E3779B97F4A7C15ull;
  h ^= (tail + (h >> 29)) * 0xC2B2AE3D27D4EB4Full;
  return h ^ (h >> 32);
}

// One entry per id: the order of first appearance, the content of the last.
template <typename Entry>
std::vector<Entry> one_per_id(std::vector<Entry> entries) {
  // Ids repeat rarely: a small window whose ids hash apart has none, and stays as it is.
  if (entries.size() <= 1024) {
    std::vector<std::uint64_t> hashes;
    hashes.reserve(entries.size());
    for (const auto& entry : entries) hashes.push_back(id_sketch(entry.id));
    std::ranges::sort(hashes);
    if (std::ranges::adjacent_find(hashes) == hashes.end()) return entries;
  }
  std::vector<Entry> out;
  out.reserve(entries.size());
  std::unordered_map<std::string, std::size_t> at;
  for (auto& entry : entries) {
    auto [it, fresh] = at.try_emplace(std::string(entry.id), out.size());
    if (fresh) {
      out.push_back(std::move(entry));
    } else {
      out[it->second] = std::move(entry);
    }
  }
  return out;
}

std::vector<records::MessageRecord> dedupe_entries_by_id(std::vector<records::MessageRecord> entries);

inline constexpr std::string_view kTruncationMarker =
    "\n\n[truncated for display; the full content remains in the transcript]";

// At most `limit` characters (Unicode scalar values); true when the text was cut.
std::pair<std::string, bool> truncate_text_for_display(std::string_view text, std::uint64_t limit);

// Cuts a string value under a budget shared by several values; other values are left alone.
void truncate_string_value_for_display(nlohmann::json& value, std::uint64_t& budget);

struct BranchCopy {
  std::vector<records::MessageRecord> entries;
  IdMap message_ids;
  IdMap call_ids;
};
BranchCopy assign_branch_ids(std::vector<records::MessageRecord> entries);
records::MessageRecord rewrite_branch_entry(records::MessageRecord entry, const IdMap& message_ids,
                                            const IdMap& call_ids);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace host::sessions

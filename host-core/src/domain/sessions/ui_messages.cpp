/*
 * Converts messages between their stored record form and the flat form shown to the user, and
 * prepares copies for display limits and for branches. build_ui_message reads a record's blocks
 * and meta into members; record_of does the reverse and sits behind ui_message_to_record and
 * ui_message_into_record, so a block or meta member added on one side needs its counterpart on the
 * other. Members of the wrong kind are mostly treated as absent, not as errors. For a branch,
 * assign_branch_ids first builds complete id maps and then passes the entries through
 * rewrite_branch_entry.
 */
#include "domain/sessions/ui_messages.hpp"

#include <openssl/rand.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>

#include <limits>

#include <fmt/format.h>

#include "core/base/ids.hpp"
#include "core/records/json_member.hpp"
#include "core/records/message_blocks.hpp"

namespace host::sessions {
namespace {

using records::Json;

// Returning a reference to a static lets build_ui_message bind either the record's own JSON or
// this fallback, without a copy or a dangling temporary.
const Json& empty_object() {
  static const Json value = Json::object();
  return value;
}
const Json& empty_array() {
  static const Json value = Json::array();
  return value;
}

using records::member;

// The reading rules of meta members: a member of the wrong kind counts as absent.
std::optional<std::string> as_text(const Json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}
std::optional<std::int64_t> as_integer(const Json* v) {
  if (!v) return std::nullopt;
  // Unsigned is tested first because is_number_integer accepts it too, and a value above the
  // signed maximum would turn negative. 5 passes; 9223372036854775808 and 5.0 count as absent.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}
std::optional<bool> as_bool(const Json* v) {
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}
// Unlike the readers above it checks no kind: whatever the member holds is copied as it stands.
std::optional<Json> as_any(const Json* v) {
  if (v) return *v;
  return std::nullopt;
}

// Usage counts as absent unless both inputTokens and outputTokens are whole numbers. A missing
// total becomes their sum: 120 and 30 give 150, while a stored totalTokens of 170 is kept.
std::optional<records::MessageUsage> read_usage(const Json* v) {
  if (!v || !v->is_object()) return std::nullopt;
  auto input = as_integer(member(*v, "inputTokens"));
  auto output = as_integer(member(*v, "outputTokens"));
  if (!input || !output) return std::nullopt;
  records::MessageUsage usage;
  usage.inputTokens = *input;
  usage.outputTokens = *output;
  usage.totalTokens = as_integer(member(*v, "totalTokens")).value_or(*input + *output);
  usage.cacheReadTokens = as_integer(member(*v, "cacheReadTokens"));
  usage.cacheWriteTokens = as_integer(member(*v, "cacheWriteTokens"));
  usage.reasoningTokens = as_integer(member(*v, "reasoningTokens"));
  static constexpr std::string_view kNamed[] = {"inputTokens",      "outputTokens",    "totalTokens",
                                                "cacheReadTokens",  "cacheWriteTokens", "reasoningTokens"};
  // Members outside the six names are carried along in `extra`, so unfamiliar figures are not
  // lost. A named member of the wrong kind is dropped: a reasoningTokens of "many" leaves the
  // field empty and does not reach `extra` either.
  for (const auto& [name, value] : v->items()) {
    bool named = false;
    for (auto n : kNamed) named = named || name == n;
    if (!named) usage.extra[name] = value;
  }
  return usage;
}

std::optional<std::vector<records::SkillMention>> read_mentions(const Json* v) {
  if (!v || !v->is_array()) return std::nullopt;
  // The list is taken whole or not at all: if decoding fails, no mention is kept.
  auto list = records::decode_value<std::vector<records::SkillMention>>(*v);
  if (!list) return std::nullopt;
  return std::move(*list);
}

// The joined `text` strings of the blocks of one type; none when no block has one.
std::optional<std::string> join_texts(const Json& blocks, std::string_view type) {
  // Texts are joined without a separator, so "ab" and "cd" give "abcd". A block whose text is ""
  // makes the result present but empty, which is not the same as none.
  std::optional<std::string> out;
  for (const auto& block : blocks) {
    auto t = as_text(member(block, "type"));
    if (!t || *t != type) continue;
    auto text = as_text(member(block, "text"));
    if (!text) continue;
    if (!out) out.emplace();
    *out += *text;
  }
  return out;
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes start with the bits 10, so skipping them counts code points: "é" is
  // the two bytes C3 A9 and counts once. A visible glyph built from several code points counts as
  // several.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::optional<records::MessageAttachment> parse_attachment(const Json& block) {
  if (!block.is_object()) return std::nullopt;
  auto type = as_text(member(block, "type"));
  if (!type || *type != "attachment") return std::nullopt;
  auto kind = as_text(member(block, "kind"));
  auto name = as_text(member(block, "name"));
  auto ref = as_text(member(block, "ref"));
  // These three are required. The four optional members below may be missing or of the wrong kind
  // without the attachment being rejected.
  if (!kind || !name || !ref) return std::nullopt;
  records::MessageAttachment a;
  a.kind = *kind;
  a.name = *name;
  a.ref = *ref;
  a.mimeType = as_text(member(block, "mimeType"));
  a.size = as_integer(member(block, "size"));
  a.text = as_text(member(block, "text"));
  a.inlinePath = as_text(member(block, "inlinePath"));
  return a;
}

records::UiMessage build_ui_message(records::MessageRecord record) {
  // `blocks` and `meta` refer into `record` when it holds the right kinds, so id, role, createdAt
  // and toolName may be moved out of it, but its blocks and meta must stay in place until the end.
  const Json& blocks = record.blocks.is_array() ? record.blocks : empty_array();
  const Json& meta = record.meta && record.meta->is_object() ? *record.meta : empty_object();
  records::UiMessage m;
  m.id = std::move(record.id);
  m.role = std::move(record.role);
  m.createdAt = std::move(record.createdAt);

  m.command = as_text(member(meta, "command"));
  m.skillMentions = read_mentions(member(meta, "skillMentions"));
  m.sessionMessage = as_any(member(meta, "sessionMessage"));
  m.voiceOrigin = as_any(member(meta, "voiceOrigin"));
  m.steering = as_bool(member(meta, "steering"));
  m.status = as_text(member(meta, "status"));
  m.modelId = as_text(member(meta, "modelId"));
  m.providerId = as_text(member(meta, "providerId"));
  m.usage = read_usage(member(meta, "usage"));
  m.responseDurationMs = as_integer(member(meta, "responseDurationMs"));
  m.responseOutputTokens = as_integer(member(meta, "responseOutputTokens"));
  m.error = as_any(member(meta, "error"));
  m.revisionRootId = as_text(member(meta, "revisionRootId"));
  m.revisionCount = as_integer(member(meta, "revisionCount"));
  m.activeRevision = as_integer(member(meta, "activeRevision"));
  m.parentToolCallId = as_text(member(meta, "parentToolCallId"));
  m.nestedParentToolCallId = as_text(member(meta, "nestedParentToolCallId"));
  m.agentName = as_text(member(meta, "agentName"));

  // Several thinking blocks collapse into one string here, so record_of writes them back as a
  // single block.
  m.thinking = join_texts(blocks, "thinking");
  // The first hostedSearch block wins and later ones are ignored. Its type is taken out here and
  // put back by record_of.
  for (const auto& block : blocks) {
    if (as_text(member(block, "type")) == "hostedSearch") {
      Json data = block;
      data.erase("type");
      m.hostedSearch = std::move(data);
      break;
    }
  }
  if (record.isError) m.isError = true;

  // The test reads m.role because record.role has already been moved from. A tool entry is read
  // from its first tool_call block; without one, the content is "" and the call id, status, args
  // and result stay unset.
  if (m.role == "tool") {
    const Json* tool = nullptr;
    for (const auto& block : blocks) {
      if (as_text(member(block, "type")) == "tool_call") {
        tool = &block;
        break;
      }
    }
    const Json& b = tool ? *tool : empty_object();
    m.content = as_text(member(b, "text")).value_or("");
    m.toolCallId = as_text(member(b, "callId"));
    m.toolStatus = as_text(member(b, "status"));
    m.toolArgs = as_any(member(b, "args"));
    m.toolResult = as_any(member(b, "result"));
    m.toolCompletedAt = as_text(member(b, "completedAt"));
    m.toolDurationMs = as_integer(member(b, "durationMs"));
    m.toolName = std::move(record.toolName);
  } else {
    m.content = join_texts(blocks, "text").value_or("");
    std::vector<records::MessageAttachment> attachments;
    for (const auto& block : blocks)
      if (auto a = parse_attachment(block)) attachments.push_back(std::move(*a));
    if (!attachments.empty()) m.attachments = std::move(attachments);
    m.modelSystem = as_any(member(meta, "modelSystem"));
  }
  return m;
}

namespace {

// The record of `m` with `content` as its text; where the text block stands, or none for a
// tool entry.
std::pair<records::MessageRecord, std::optional<std::size_t>> record_of(const records::UiMessage& m,
                                                                        std::string content) {
  // The values are given by position, so their order must match the members of StoredMessageMeta.
  // Many of them share a type: swapping modelId and providerId here would still compile.
  Json meta = records::encode(records::StoredMessageMeta{
      m.modelSystem, m.command, m.skillMentions, m.sessionMessage, m.voiceOrigin, m.steering, m.status, m.modelId,
      m.providerId, m.usage, m.responseDurationMs, m.responseOutputTokens, m.error, m.revisionRootId,
      m.revisionCount, m.activeRevision, m.parentToolCallId, m.nestedParentToolCallId, m.agentName});

  const bool is_error = m.isError.value_or(false);
  Json blocks = Json::array();
  if (m.thinking) blocks.push_back(records::encode(records::TextBlock{"thinking", *m.thinking}));
  if (m.hostedSearch) {
    // The type is skipped in the copy and written last, so the data cannot change the block's
    // kind. A hostedSearch that is not an object leaves a block with nothing but its type.
    Json block = Json::object();
    if (m.hostedSearch->is_object())
      for (const auto& [name, value] : m.hostedSearch->items())
        if (name != "type") block[name] = value;
    block["type"] = "hostedSearch";
    blocks.push_back(std::move(block));
  }
  std::optional<std::size_t> text_at;
  if (m.role == "tool") {
    blocks.push_back(records::encode(records::ToolCallBlock{"tool_call", m.toolCallId, m.toolName, m.toolArgs,
                                                            m.toolResult, m.toolCompletedAt, m.toolDurationMs,
                                                            m.toolStatus, is_error, std::move(content)}));
  } else {
    // The index is taken before the push and is the place the text block is about to get: 0 with
    // nothing ahead of it, 2 after thinking and hosted search. The block is written even for empty
    // content, so a message that is not a tool entry has a valid index.
    text_at = blocks.size();
    blocks.push_back(records::encode(records::TextBlock{"text", std::move(content)}));
    if (m.attachments) {
      for (const auto& a : *m.attachments) {
        // parse_attachment accepts a block only with this type, so it must be added for the
        // attachment to be read back.
        Json block = serialize_message_attachment(a);
        block["type"] = "attachment";
        blocks.push_back(std::move(block));
      }
    }
  }

  records::MessageRecord record;
  record.id = m.id;
  record.role = m.role;
  record.toolName = m.toolName;
  record.isError = is_error;
  record.blocks = std::move(blocks);
  // An empty object is not stored; record.meta stays unset instead.
  if (!meta.empty()) record.meta = std::move(meta);
  record.createdAt = m.createdAt;
  return {std::move(record), text_at};
}

}  // namespace

// Leaves the message intact, at the price of copying the text into the record and, unless it is a
// tool entry, once more as the separate text.
std::pair<records::MessageRecord, std::optional<std::string>> ui_message_to_record(const records::UiMessage& m) {
  auto [record, text_at] = record_of(m, m.content);
  std::optional<std::string> text;
  if (text_at) text = m.content;
  return {std::move(record), std::move(text)};
}

RecordWithText ui_message_into_record(records::UiMessage& m) {
  // The text is moved out and m.content is left empty. This works because record_of takes the text
  // from its argument and does not read m.content.
  auto [record, text_at] = record_of(m, std::exchange(m.content, std::string()));
  RecordWithText out{std::move(record), nullptr};
  // The pointer is taken after the record has moved into `out`. It refers to the string inside the
  // blocks array, so it holds only while that record lives and its blocks are unchanged; a copy of
  // `out` would still point at the source's text. For a tool entry it stays null.
  if (text_at) out.text = &out.record.blocks[*text_at]["text"].get_ref<const std::string&>();
  return out;
}

RecordsAndTexts ui_messages_to_records(const std::vector<records::UiMessage>& messages) {
  RecordsAndTexts out;
  out.records.reserve(messages.size());
  out.texts.reserve(messages.size());
  // Both lists grow together: index i in each belongs to message i, and a tool entry puts an empty
  // optional into texts to keep the positions aligned.
  for (const auto& m : messages) {
    auto [record, text] = ui_message_to_record(m);
    out.records.push_back(std::move(record));
    out.texts.push_back(std::move(text));
  }
  return out;
}

// Thinking blocks and tool entries contribute nothing. Empty text becomes none, which covers the
// empty text block record_of writes for a message without content.
std::optional<std::string> searchable_text(const records::MessageRecord& record) {
  if (record.role == "tool" || !record.blocks.is_array()) return std::nullopt;
  auto text = join_texts(record.blocks, "text");
  if (!text || text->empty()) return std::nullopt;
  return text;
}

Json serialize_ui_message(const records::UiMessage& message) { return records::encode(message); }
Json serialize_message_attachment(const records::MessageAttachment& a) { return records::encode(a); }
Json serialize_message_usage(const records::MessageUsage& u) { return records::encode(u); }

std::vector<records::MessageRecord> dedupe_entries_by_id(std::vector<records::MessageRecord> entries) {
  return one_per_id(std::move(entries));
}

namespace {

// Byte length of the first `n` characters of valid UTF-8 text.
std::size_t prefix_bytes(std::string_view text, std::uint64_t n) {
  std::size_t i = 0;
  std::uint64_t seen = 0;
  while (i < text.size()) {
    // The loop stops at the first byte of character n + 1, so the continuation bytes of character
    // n are still included. For "aéb" and n = 2 the result is 3; an n past the end gives the full
    // size.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
    ++i;
  }
  return i;
}

}  // namespace

std::pair<std::string, bool> truncate_text_for_display(std::string_view text, std::uint64_t limit) {
  if (char_count(text) <= limit) return {std::string(text), false};
  const std::uint64_t marker = char_count(kTruncationMarker);
  // The limit includes the marker, so a cut text is exactly `limit` characters long. The test also
  // keeps the unsigned subtraction from wrapping. When the marker does not fit with room to spare,
  // the result is its first `limit` characters, which for a limit of 0 is an empty string.
  if (limit > marker) {
    std::string out(text.substr(0, prefix_bytes(text, limit - marker)));
    out += kTruncationMarker;
    return {std::move(out), true};
  }
  return {std::string(kTruncationMarker.substr(0, prefix_bytes(kTruncationMarker, limit))), true};
}

// Draws on a budget that successive calls can share. Starting from 10, a string of 4 characters
// leaves 6, one of 9 is then cut to 6 and leaves 0, and later strings become empty. Values that
// are not strings stay untouched and cost nothing.
void truncate_string_value_for_display(Json& value, std::uint64_t& budget) {
  if (!value.is_string()) return;
  if (budget == 0) {
    value = "";
    return;
  }
  auto [text, cut] = truncate_text_for_display(value.get_ref<const std::string&>(), budget);
  (void)cut;
  const std::uint64_t used = char_count(text);
  budget = used >= budget ? 0 : budget - used;
  value = std::move(text);
}

records::MessageRecord rewrite_branch_entry(records::MessageRecord entry, const IdMap& message_ids,
                                            const IdMap& call_ids) {
  // An entry missing from the map gets a fresh id instead of keeping its original one.
  auto id = message_ids.find(entry.id);
  entry.id = id != message_ids.end() ? id->second : base::new_random_uuid();
  if (entry.meta && entry.meta->is_object()) {
    Json& meta = *entry.meta;
    // References to neighbouring messages follow the copies; an id the map does not know stays as
    // it was.
    if (auto ms = meta.find("modelSystem"); ms != meta.end() && ms->is_object()) {
      for (const char* name : {"beforeMessageId", "afterMessageId"}) {
        auto it = ms->find(name);
        if (it == ms->end() || !it->is_string()) continue;
        auto mapped = message_ids.find(it->get<std::string>());
        if (mapped != message_ids.end()) *it = mapped->second;
      }
    }
    // The copy drops its revision members. The reset comes last because `meta` refers to the
    // object it destroys.
    meta.erase("revisionRootId");
    meta.erase("revisionCount");
    meta.erase("activeRevision");
    if (meta.empty()) entry.meta.reset();
  }
  if (entry.blocks.is_array()) {
    for (auto& block : entry.blocks) {
      if (!block.is_object()) continue;
      for (const char* name : {"callId", "toolCallId"}) {
        auto it = block.find(name);
        if (it == block.end() || !it->is_string()) continue;
        auto mapped = call_ids.find(it->get<std::string>());
        if (mapped != call_ids.end()) *it = mapped->second;
      }
      // A branch cannot undo the original's file changes.
      if (as_text(member(block, "type")) == "tool_call") {
        // Each level is checked for its kind and none is created on the way down. An existing
        // review does gain `reversible` if it lacked it.
        auto result = block.find("result");
        if (result != block.end() && result->is_object()) {
          auto details = result->find("details");
          if (details != result->end() && details->is_object()) {
            auto review = details->find("review");
            if (review != details->end() && review->is_object()) (*review)["reversible"] = false;
          }
        }
      }
    }
  }
  return entry;
}

BranchCopy assign_branch_ids(std::vector<records::MessageRecord> entries) {
  BranchCopy out;
  // Duplicates go first because the message map is keyed by id: two entries with one id would
  // otherwise both receive the same new id.
  entries = dedupe_entries_by_id(std::move(entries));
  for (const auto& entry : entries) {
    if (!entry.blocks.is_array()) continue;
    for (const auto& block : entry.blocks) {
      if (!block.is_object()) continue;
      for (const char* name : {"callId", "toolCallId"}) {
        auto v = as_text(member(block, name));
        // The first sighting fixes the new id, so a callId in one entry and an equal toolCallId in
        // another map to the same UUID and stay linked.
        if (v && !out.call_ids.contains(*v)) out.call_ids.emplace(*v, base::new_random_uuid());
      }
    }
  }
  for (const auto& entry : entries) out.message_ids[entry.id] = base::new_random_uuid();
  out.entries.reserve(entries.size());
  // Rewriting waits until both maps are complete, because a beforeMessageId or afterMessageId can
  // name an entry further down the list.
  for (auto& entry : entries) out.entries.push_back(rewrite_branch_entry(std::move(entry), out.message_ids, out.call_ids));
  return out;
}

}  // namespace host::sessions

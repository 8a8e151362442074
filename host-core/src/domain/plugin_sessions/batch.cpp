/*
 * Imports a list of plugin sessions in one of two modes. In "skip" mode the elements go one by one
 * through insert_imported_session, and a failure is noted in the answer while the rest go on. In
 * "fail" mode every element is checked first, then all transcripts are written, then all rows are
 * inserted in a single transaction, and a failure on the way removes the files again. Rejected
 * elements are reported inside a successful answer, whereas bad parameters come back as an error.
 */
#include <set>

#include "core/base/ids.hpp"
#include "domain/plugin_sessions/plugin_sessions.hpp"
#include "domain/plugin_sessions/validate.hpp"
#include "domain/sessions/message_index.hpp"
#include "domain/sessions/transcript_cache.hpp"
#include "stores/transcripts/transcript.hpp"

namespace host::plugin_sessions {
namespace {

// The largest accepted batch; exactly 100 sessions still pass.
constexpr std::size_t kMaxBatch = 100;

// A failure text split at its code: "CODE: message".
records::PluginBatchItem failed_item(const std::string& external_id, const Error& e) {
  const std::string text = e.chain();
  // Splits at the first separator, so later ones stay in the message. "CONFLICT: externalId
  // already exists" gives the code CONFLICT and the rest as message; a text without ": " is
  // reported whole under INTERNAL.
  const auto sep = text.find(": ");
  const bool coded = sep != std::string::npos;
  return {coded ? text.substr(0, sep) : "INTERNAL", coded ? text.substr(sep + 2) : text, external_id, std::nullopt,
          "failed"};
}

// A skipped item also carries a session id, that of the session imported earlier.
records::PluginBatchItem done_item(const std::string& external_id, const std::string& session_id, bool fresh) {
  return {std::nullopt, std::nullopt, external_id, session_id, fresh ? "imported" : "skipped"};
}

// Each element has its own transaction, so sessions stored before a failing one stay stored. Even
// if all of them fail the call returns an answer, with the failures counted in it.
Result<Json> each_on_its_own(DataArea& area, std::string_view plugin_id, const std::string& source,
                             const std::optional<std::string>& label, const Json& sessions) {
  records::PluginBatchAnswer answer;
  for (const Json& element : sessions) {
    const std::string raw = text_member(element, "externalId");
    auto r = insert_imported_session(area, plugin_id, source, label, element);
    if (!r) {
      ++answer.failed;
      answer.results.push_back(failed_item(raw, r.error()));
    } else {
      ++(r->imported ? answer.imported : answer.skipped);
      answer.results.push_back(done_item(raw, r->sessionId, r->imported));
    }
  }
  return records::encode(answer);
}

// Undoes the first `upto` sessions, on disk and in the transcript index cache.
void remove_all_files(DataArea& area, const std::vector<PreparedImportSession>& written, std::size_t upto) {
  for (std::size_t i = 0; i < upto && i < written.size(); ++i) {
    transcripts::remove_session_files(area.data_dir, written[i].session_id);
    sessions::evict_transcript_index(written[i].session_id);
  }
}

// Nothing is written until the whole list has been checked. Its files come before its rows, so the
// rows become visible once their transcripts exist.
Result<Json> all_or_nothing(DataArea& area, std::string_view plugin_id, const std::string& source,
                            const std::optional<std::string>& label, const Json& sessions) {
  std::vector<PreparedImportSession> prepared;
  std::vector<std::pair<std::string, Error>> failures;  // raw external id, its failure
  std::set<std::string> seen;
  std::vector<std::string> raws;
  for (const Json& element : sessions) {
    const std::string raw = text_member(element, "externalId");
    raws.push_back(raw);
    auto s = validate_session(area, element, base::new_random_uuid());
    if (!s) {
      failures.emplace_back(raw, s.error());
      continue;
    }
    // Compares the validated id, not the raw text, and elements that failed validation are not
    // remembered. The first of two equal ids is kept and the second is recorded as the conflict.
    if (!seen.insert(s->external_id).second) {
      failures.emplace_back(raw, conflict("duplicate externalId in batch"));
      continue;
    }
    auto existing = find_imported_session(area.db, plugin_id, source, s->external_id);
    // A failing lookup ends the whole call with an error, unlike a rejected element, which is
    // collected for the answer.
    if (!existing) return std::unexpected(existing.error());
    if (*existing) {
      failures.emplace_back(raw, conflict("externalId already exists"));
      continue;
    }
    prepared.push_back(std::move(*s));
  }
  // One failure rejects the batch, so `failed` counts every element. If the second of three
  // sessions with distinct ids is invalid, failed is 3, and the first and third items carry the
  // second one's error.
  if (!failures.empty()) {
    records::PluginBatchAnswer answer;
    answer.failed = static_cast<std::int64_t>(raws.size());
    for (const std::string& raw : raws) {
      const Error* own = nullptr;
      for (const auto& [id, e] : failures)
        if (id == raw) own = &e;  // the last one recorded for this text
      answer.results.push_back(failed_item(raw, own ? *own : failures.front().second));
    }
    return records::encode(answer);
  }
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    sessions::evict_transcript_index(prepared[i].session_id);
    auto st = transcripts::write_transcript(area.data_dir, prepared[i].session_id, prepared[i].created_at_text,
                                            prepared[i].messages.records, {});
    if (!st) {
      // Counts the current session as well, since its write may have left something behind: a
      // failure at index 2 cleans up indexes 0, 1 and 2.
      remove_all_files(area, prepared, i + 1);
      return std::unexpected(st.error());
    }
  }
  if (auto st = insert_prepared_sessions(area.db, plugin_id, source, label, prepared); !st) {
    remove_all_files(area, prepared, prepared.size());
    return std::unexpected(st.error());
  }
  records::PluginBatchAnswer answer;
  answer.imported = static_cast<std::int64_t>(prepared.size());
  for (const auto& s : prepared) answer.results.push_back(done_item(s.external_id, s.session_id, true));
  return records::encode(answer);
}

}  // namespace

Result<Json> import_batch(DataArea& area, std::string_view plugin_id, const Json& params) {
  // Covers the batch as a whole; in skip mode insert_imported_session checks each element again by
  // itself.
  if (auto st = check_payload_limits(params); !st) return std::unexpected(st.error());
  auto source = required_text(text_member(params, "source"), "source", 128);
  if (!source) return std::unexpected(source.error());
  auto label = read_source_label(params);
  if (!label) return std::unexpected(label.error());
  auto list = params.find("sessions");
  if (list == params.end() || !list->is_array()) return std::unexpected(invalid("sessions must be an array"));
  if (list->size() > kMaxBatch)
    return std::unexpected(limit("batch exceeds " + std::to_string(kMaxBatch) + " sessions"));
  // A missing mode or one that is not a string means "skip"; any other unknown string is refused
  // below. The contains test has to come first, because indexing a const JSON object with a
  // missing key is undefined.
  const std::string mode = params.contains("mode") && params["mode"].is_string() ? params["mode"].get<std::string>()
                                                                                 : std::string("skip");
  if (mode != "skip" && mode != "fail") return std::unexpected(invalid("mode must be skip or fail"));
  return mode == "skip" ? each_on_its_own(area, plugin_id, *source, *label, *list)
                        : all_or_nothing(area, plugin_id, *source, *label, *list);
}

}  // namespace host::plugin_sessions

/*
 * Turns a row of the shared session select into a summary record, and that record into JSON and
 * back. The reader takes columns by position, so its indexes and the select's column order must
 * change together. Time texts can be carried from row to row in a RowTimes owned by the caller,
 * which saves formatting when the milliseconds repeat. The member derived for a session bound to a
 * host is added to the JSON after encoding and is not part of the record.
 */
#include "domain/sessions/summary.hpp"

#include "core/base/clock.hpp"
#include "core/records/codec.hpp"
#include "domain/sessions/execution.hpp"

namespace host::sessions {
namespace {

// Names of columns 0 to 10 in the select's order, used in the text of the null error; an index
// added to that check needs an entry here.
constexpr const char* kColumnNames[] = {"id",         "title",           "last_seq",   "path",
                                        "model_id",   "provider_id",     "mode",       "thinking_level",
                                        "permission_mode", "updated_at", "created_at"};

// The time's text, from `known` when it stands for the same milliseconds. A text is kept only
// when it reads back as those milliseconds: a time out of range is written as the current one.
std::string time_text(std::int64_t ms, std::optional<std::int64_t>* known_ms, std::string* known) {
  if (!known_ms) return base::format_rfc3339_ms(ms);
  // An empty known_ms equals no time, so the first read through a fresh RowTimes formats its own
  // text.
  if (*known_ms == ms) return *known;
  std::string text = base::format_rfc3339_ms(ms);
  if (base::try_parse_rfc3339_ms(text) == ms) {
    *known_ms = ms;
    *known = text;
  }
  return text;
}

}  // namespace

Result<records::SessionSummary> read_summary_row(const db::Row& row, RowTimes* times) {
  // Columns that are never null in the table; a null here means the select is not ours.
  for (int col : {0, 1, 2, 6, 7, 8, 9, 10})
    if (row.is_null(col))
      return fail("Invalid column type Null at index: " + std::to_string(col) + ", name: " + kColumnNames[col]);
  records::SessionSummary s;
  s.id = row.text(0);
  s.title = row.text(1);
  s.messageCount = row.int64(2);
  s.projectPath = row.opt_text(3);
  s.modelId = row.opt_text(4);
  s.providerId = row.opt_text(5);
  s.mode = row.text(6);
  s.thinkingLevel = row.text(7);
  s.permissionMode = row.text(8);
  // Each of the two times has its own slot: in a shared one, a row whose times differ would
  // overwrite the first text with the second.
  s.updatedAt = time_text(row.int64(9), times ? &times->updated_ms : nullptr, times ? &times->updated : nullptr);
  s.createdAt = time_text(row.int64(10), times ? &times->created_ms : nullptr, times ? &times->created : nullptr);
  s.vodeMode = row.opt_text(11);
  s.scheduledRun = row.boolean(12);
  s.sideChat = row.boolean(13);
  s.projectGroupId = row.opt_text(14);
  auto execution = execution_from_columns(row.opt_text(15), row.opt_text(16), row.opt_text(17));
  // Any kind other than host leaves the member unset. The session list encoder relies on this to
  // pick the rows that need remoteWorkspace.
  if (execution.kind == SessionExecution::Kind::host) s.execution = std::move(execution);
  return s;
}

nlohmann::json serialize_session_summary(const records::SessionSummary& summary) { return records::encode(summary); }

// Leaves the JSON unchanged unless execution is an object of kind "host" with both texts present.
// A hostKey of "h1" and a workingDir of "/w" give a remoteWorkspace with hostKey "h1" and path
// "/w".
void add_remote_workspace(nlohmann::json& session) {
  auto it = session.find("execution");
  if (it == session.end() || !it->is_object()) return;
  const auto& e = *it;
  // A missing kind reads as null, which differs from "host", so it ends here as well.
  if (e.value("kind", nlohmann::json()) != "host") return;
  auto key = e.find("hostKey");
  auto dir = e.find("workingDir");
  if (key == e.end() || dir == e.end() || !key->is_string() || !dir->is_string()) return;
  session["remoteWorkspace"] = {{"hostKey", *key}, {"path", *dir}};
}

nlohmann::json session_value(const records::SessionSummary& summary) {
  auto out = serialize_session_summary(summary);
  add_remote_workspace(out);
  return out;
}

Result<records::SessionSummary> deserialize_session_summary(const nlohmann::json& value) {
  auto decoded = records::decode_value<records::SessionSummary>(value);
  if (!decoded) return fail(decoded.error());
  return std::move(*decoded);
}

}  // namespace host::sessions

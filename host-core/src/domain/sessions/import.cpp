/*
 * Stores a session recorded elsewhere in two steps: its transcript is written to disk, then its
 * row and one index entry per record go into the database within one transaction. The id, the
 * thinking level and the absence of a row with that id are checked before either step. If the
 * database step fails, the files written just before are removed again, so a later attempt does
 * not start from a half-imported session.
 */
#include "domain/sessions/import.hpp"

#include <array>

#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "stores/db/project_paths.hpp"
#include "stores/db/projects.hpp"
#include "core/logging/logging.hpp"
#include "domain/sessions/transcript_cache.hpp"
#include "domain/sessions/vocabulary.hpp"
#include "stores/transcripts/session_id.hpp"
#include "stores/transcripts/transcript.hpp"
#include "stores/db/sessions_table.hpp"

namespace host::sessions {
namespace {

constexpr std::array<std::string_view, 13> kSources = {
    "claude-code", "opencode", "codex",   "kiv",     "workbuddy", "qwen-office",  "qoderwork",
    "qoderwork-cn", "qoder",   "qoder-cn", "trae",   "traework",  "claude-cowork"};

}  // namespace

std::optional<std::string> import_source(std::string_view session_id) {
  constexpr std::string_view kPrefix = "import-";
  if (!session_id.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = session_id.substr(kPrefix.size());
  std::string_view best;
  // The longest matching name wins, so the order of the table does not matter. For
  // "import-qoder-cn-42" both "qoder" and "qoder-cn" are followed by a dash, and "qoder-cn" is
  // kept. Without the dash test, a longer unknown word that merely begins with a listed name would
  // match it.
  for (auto name : kSources)
    if (rest.size() > name.size() && rest.starts_with(name) && rest[name.size()] == '-' && name.size() > best.size())
      best = name;
  // An id with the prefix but no listed name, or with nothing after the name as in "import-codex",
  // yields "external"; only ids without the prefix yield none.
  return best.empty() ? std::string("external") : std::string(best);
}

Status insert_imported_session(const ImportContext& ctx) {
  auto tx = ctx.db.transaction();
  if (!tx) return std::unexpected(tx.error());
  std::optional<std::int64_t> project_id;
  // A missing or blank path is no error: the session is stored without a project.
  if (ctx.summary.projectPath && !base::trim(*ctx.summary.projectPath).empty()) {
    if (!db::repositories::normalize_project_path(*ctx.summary.projectPath)) return fail("project path must not be blank");
    auto upserted = db::repositories::upsert_project(ctx.db, *ctx.summary.projectPath, false);
    if (!upserted) return std::unexpected(upserted.error());
    if (!*upserted) return fail("project path must not be blank");
    project_id = **upserted;
  }
  // The row records this count and the loop below adds exactly as many index entries, numbered
  // from 0, so the two agree.
  const auto count = static_cast<std::int64_t>(ctx.converted.records.size());
  auto inserted = db::sessions_table::insert_imported(
      ctx.db, {ctx.summary.id, ctx.summary.title, project_id, ctx.summary.providerId, ctx.summary.modelId, ctx.mode,
               ctx.summary.thinkingLevel, import_source(ctx.summary.id), ctx.vode_mode, count,
               base::parse_rfc3339_ms(ctx.summary.createdAt), base::parse_rfc3339_ms(ctx.summary.updatedAt)});
  if (!inserted) return std::unexpected(inserted.error());
  for (std::int64_t i = 0; i < count; ++i) {
    // `records` and `texts` are parallel: entry i of each belongs to the same message, and `texts`
    // must be at least as long.
    const auto at = static_cast<std::size_t>(i);
    if (auto st = insert_message(ctx.db, ctx.summary.id, i, std::nullopt, ctx.converted.records[at],
                                 ctx.converted.texts[at]);
        !st)
      return st;
  }
  return tx->commit();
}

Result<bool> import_external_session(StoreContext& ctx, const records::SessionSummary& summary,
                                     std::vector<records::UiMessage> messages) {
  if (auto st = validate_thinking_level(summary.thinkingLevel); !st) return std::unexpected(st.error());
  // The id names the session's files: checked before anything is written.
  if (auto st = transcripts::check_session_id(summary.id); !st) return std::unexpected(st.error());
  const std::string mode = normalize_session_mode(summary.mode);
  const auto vode_mode = normalize_vode_mode(summary.vodeMode);
  auto present = ctx.db.query_row("SELECT COUNT(*) FROM sessions WHERE id = ?1",
                                  [](const db::Row& r) { return r.int64(0); }, summary.id);
  if (!present) return std::unexpected(present.error());
  // This has to come before the write: otherwise the transcript of an existing session would be
  // replaced, and a failed insert would then delete its files.
  if (*present > 0) return false;
  // A provenance can only come from a delivery this host recorded.
  for (auto& m : messages) {
    if (!m.sessionMessage) continue;
    logging::get("yorl_vode_host_core::sessions")
        ->warn("dropping session message provenance from imported message session_id={} message_id={}", summary.id,
               m.id);
    m.sessionMessage.reset();
  }
  const auto converted = ui_messages_to_records(messages);
  evict_transcript_index(summary.id);
  if (auto st = transcripts::write_transcript(ctx.data_dir, summary.id, summary.createdAt, converted.records, {}, ctx.fs);
      !st)
    return std::unexpected(st.error());
  // The message index is filled from the same converted records that were just written, so
  // positions in both match.
  if (auto st = insert_imported_session(ImportContext{ctx.db, summary, mode, vode_mode, converted}); !st) {
    evict_transcript_index(summary.id);
    transcripts::remove_session_files(ctx.data_dir, summary.id, ctx.fs);
    return std::unexpected(st.error());
  }
  return true;
}

}  // namespace host::sessions

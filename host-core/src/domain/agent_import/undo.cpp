// The undo of a whole import job: every done item whose target still looks as the import
// left it is removed again; changed, vanished or unknown targets are left alone.
#include "domain/agent_import/agent_import.hpp"
#include "domain/agent_capabilities/project_path.hpp"
#include "domain/mcp_servers/mcp_servers.hpp"
#include "core/base/digest.hpp"
#include "domain/sessions/rows.hpp"
#include "domain/user_skills/user_skills.hpp"

namespace host::agent_import {
namespace {

using agent_capabilities::CapabilityLevel;
using base::sha256_hex;

enum class Outcome { undone, skipped };
using Step = Result<Outcome>;

// A removal call that answers false counts as a skip, not as a failure.
Outcome removed_if(bool removed) { return removed ? Outcome::undone : Outcome::skipped; }

struct Where {
  CapabilityLevel level;
  agent_capabilities::ProjectPath project;
};

// Takes the level and project path out of an item's metadata. Metadata that is no object, or a
// level that is absent or no string, means global; a level string other than "global" or "project"
// is an error, which undo_job counts as a failed item.
Result<Where> level_of(const Json& meta) {
  Where w{CapabilityLevel::global, std::nullopt};
  const auto level = meta.is_object() ? meta.find("level") : meta.end();
  if (meta.is_object() && level != meta.end() && level->is_string()) {
    const auto text = level->get<std::string>();
    if (text == "project") w.level = CapabilityLevel::project;
    else if (text != "global") return std::unexpected(Error("CAPABILITY_INVALID: unknown level \"" + text + "\""));
  }
  const auto path = meta.is_object() ? meta.find("projectPath") : meta.end();
  // The path is read whatever the level is, so a global item can carry one too.
  if (meta.is_object() && path != meta.end() && path->is_string())
    w.project = agent_capabilities::path_to_slash_string(path->get<std::string>());
  return w;
}

Step undo_session_item(UndoContext& ctx, const UndoTarget& t) {
  auto summary = sessions::get_session_summary(ctx.store.db, t.target_id);
  if (!summary) return std::unexpected(summary.error());
  if (!*summary) return Outcome::skipped;
  const auto& s = **summary;
  // Renaming the session, adding a message or anything else that moves its update time gives
  // another fingerprint, and the session then stays.
  if (session_fingerprint(s.title, s.updatedAt, s.messageCount) != t.fingerprint) return Outcome::skipped;
  auto deleted = sessions::delete_session(ctx.store, t.target_id);
  if (!deleted) return std::unexpected(deleted.error());
  return removed_if(*deleted);
}

Step undo_memory_item(UndoContext& ctx, const UndoTarget& t) {
  // Nothing is compared here: the recorded fingerprint goes along with the id into the call.
  auto removed = undo_memory_document(ctx.store.data_dir, records::MemoryUndoInput{t.target_id, t.fingerprint},
                                      ctx.store.fs);
  if (!removed) return std::unexpected(removed.error());
  return removed_if(*removed);
}

// Finds the skill by id in the list for its recorded level and project, then compares the hash of
// its file with the recorded one before it removes anything.
Step undo_skill_item(UndoContext& ctx, const UndoTarget& t) {
  auto where = level_of(t.target_meta);
  if (!where) return std::unexpected(where.error());
  auto skills = user_skills::list_skills(ctx.capabilities, where->level, where->project, where->project, ctx.store.fs);
  if (!skills) return std::unexpected(skills.error());
  for (const auto& skill : *skills) {
    if (skill.id != t.target_id) continue;
    auto bytes = ctx.store.fs.read_file(skill.path);
    // A listed skill whose file can't be read is a failure, whereas undo_connector_item treats an
    // unreadable file as a skip.
    if (!bytes) return std::unexpected(bytes.error());
    if (sha256_hex(*bytes) != t.fingerprint) return Outcome::skipped;
    auto removed = user_skills::remove_skill(ctx.capabilities, t.target_id, where->level, where->project, ctx.store.fs);
    if (!removed) return std::unexpected(removed.error());
    return removed_if(*removed);
  }
  return Outcome::skipped;
}

// Works like undo_skill_item, but on the file that the server entry names. The hash covers that
// whole file, so an edit anywhere in it keeps the server in place.
Step undo_connector_item(UndoContext& ctx, const UndoTarget& t) {
  auto where = level_of(t.target_meta);
  if (!where) return std::unexpected(where.error());
  auto servers = mcp_servers::list_servers(ctx.capabilities.mcp, where->level, where->project, ctx.store.fs);
  if (!servers) return std::unexpected(servers.error());
  for (const auto& server : *servers) {
    if (server.id != t.target_id) continue;
    // Without a path there are no bytes to compare with the fingerprint, so the server is left
    // alone.
    if (!server.path) return Outcome::skipped;
    auto bytes = ctx.store.fs.read_file(*server.path);
    if (!bytes || sha256_hex(*bytes) != t.fingerprint) return Outcome::skipped;
    auto removed = mcp_servers::remove_server(ctx.capabilities.mcp, t.target_id, where->level, where->project,
                                              ctx.store.fs);
    if (!removed) return std::unexpected(removed.error());
    return removed_if(*removed);
  }
  return Outcome::skipped;
}

Step undo_item(UndoContext& ctx, const UndoTarget& t) {
  if (t.target_kind == "session") return undo_session_item(ctx, t);
  if (t.target_kind == "memory") return undo_memory_item(ctx, t);
  if (t.target_kind == "skill") return undo_skill_item(ctx, t);
  if (t.target_kind == "connector") return undo_connector_item(ctx, t);
  return Outcome::skipped;  // providers and unknown kinds are never removed here
}

}  // namespace

// The separators keep neighbouring fields apart: title "a1" with time "2" and title "a" with time
// "12" would otherwise hash alike. A change to the fields, their order or the separator makes
// recorded fingerprints stop matching, and undo_session_item would then skip those sessions.
std::string session_fingerprint(std::string_view title, std::string_view updated_at, std::int64_t message_count) {
  std::string text(title);
  text += '\x1f';
  text += updated_at;
  text += '\x1f';
  text += std::to_string(message_count);
  return sha256_hex(text);
}

// Undoes the job's done items one by one and stores the result of each before it goes on to the
// next. An item that fails is counted and the loop continues; a status that can't be stored ends
// the run with that error.
Result<Json> undo_job(UndoContext& ctx, std::string_view job_id) {
  db::DbConnection& db = ctx.store.db;
  // An unknown job is no failure here: it has no items and answers zero counts.
  if (auto st = set_job_status(db, job_id, "undoing"); !st) return std::unexpected(st.error());
  auto items = list_done_items(db, job_id);
  if (!items) return std::unexpected(items.error());
  std::int64_t removed = 0, skipped = 0, failed = 0;
  for (const auto& item : *items) {
    const Step step = undo_item(ctx, item);
    Status st;
    if (!step) {
      // A failed item gets the same status as a skipped one; the error code and text are what tell
      // them apart.
      st = update_item_status(db, job_id, item.item_key, "undo_skipped", "IMPORT_UNDO_FAILED", step.error().chain());
      ++failed;
    } else if (*step == Outcome::undone) {
      st = mark_item_undo_status(db, job_id, item.item_key, "undone");
      // The origin goes only after the item is stored as undone. Its result is dropped, so an
      // origin that could not be deleted does not fail the undo.
      if (st) (void)delete_item_origin(db, job_id, item.target_kind, item.target_id);
      ++removed;
    } else {
      st = mark_item_undo_status(db, job_id, item.item_key, "undo_skipped");
      ++skipped;
    }
    if (!st) return std::unexpected(st.error());
  }
  (void)finish_job(db, records::JobFinishInput{std::string(job_id), "undone", std::nullopt, std::nullopt});
  // Read again after the loop, so the answer shows the statuses just written and not those the
  // items had at the start.
  auto listed = list_job_items(db, job_id);
  if (!listed) return std::unexpected(listed.error());
  // The three counts add up to the number of done items: of 5 items with 3 removed, 1 edited since
  // and 1 unreadable skill, the answer has removed 3, skipped 1, failed 1.
  return Json{{"failed", failed},
              {"items", std::move(*listed)},
              {"jobId", std::string(job_id)},
              {"removed", removed},
              {"skipped", skipped}};
}

}  // namespace host::agent_import

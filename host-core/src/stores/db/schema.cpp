/*
 * Holds the SQL text that creates the database tables and cuts single pieces back out of it.
 * fresh_batches lists ten batches, and the texts are also exposed one by one as views.
 * column_definition and index_statements search those ten batches line by line, so a column or
 * index can be reused without being written a second time. That makes the layout part of the
 * contract: a table head, a column and an index statement each stay on one line, and the closing
 * parenthesis of a table starts its line.
 */
#include "stores/db/schema.hpp"

#include <string>

namespace host::db::schema {
namespace {

// The position range and the primary key together cap a session at 50 items, 0 to 49. SQLite's
// length() stops counting at the first NUL character, so the instr test is needed: without it, a
// long text with a NUL near its start would pass the 500 limit. The partial unique index allows
// one in_progress item per session, so the old one must leave that status before another takes it.
constexpr char kSessionTodo[] = R"(
CREATE TABLE IF NOT EXISTS session_todo (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  position INTEGER NOT NULL CHECK (position >= 0 AND position < 50),
  content TEXT NOT NULL CHECK ( length(content) > 0 AND length(content) <= 500 AND instr(content, char(0)) = 0 ),
  status TEXT NOT NULL CHECK (status IN ('pending', 'in_progress', 'completed', 'cancelled')),
  priority TEXT NOT NULL DEFAULT 'medium' CHECK (priority IN ('high', 'medium', 'low')),
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (session_id, position)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_session_todo_active ON session_todo(session_id) WHERE status = 'in_progress';
)";

// Items and origin rows go with their job through ON DELETE CASCADE. The keys of
// import_object_origins allow one row per source, unit and external id, and one per local target,
// so importing the same object again has to update the row or delete it first. A client_request_id
// can belong to one job, while jobs without one are not limited. idx_import_jobs_active repeats
// part of the status CHECK: a new status that counts as active has to go into both lists.
constexpr char kAgentImport[] = R"(
CREATE TABLE IF NOT EXISTS import_jobs (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL,
  adapter_version TEXT NOT NULL,
  source_root TEXT,
  source_version TEXT,
  scan_token TEXT NOT NULL,
  client_request_id TEXT,
  status TEXT NOT NULL CHECK (status IN ( 'queued','preflight','running','verifying', 'completed','completed_with_errors','failed', 'canceling','canceled','interrupted', 'undoing','undone')),
  conflict_policy TEXT NOT NULL CHECK (conflict_policy IN ('skip','copy','overwrite')),
  selection_json TEXT NOT NULL,
  destination_json TEXT NOT NULL DEFAULT '{}',
  total_items INTEGER NOT NULL DEFAULT 0,
  done_items INTEGER NOT NULL DEFAULT 0,
  skipped_items INTEGER NOT NULL DEFAULT 0,
  failed_items INTEGER NOT NULL DEFAULT 0,
  bytes_read INTEGER NOT NULL DEFAULT 0,
  bytes_written INTEGER NOT NULL DEFAULT 0,
  error_code TEXT,
  error_message TEXT,
  created_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  undone_at INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_import_jobs_request ON import_jobs(client_request_id) WHERE client_request_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_import_jobs_source_created ON import_jobs(source_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_import_jobs_active ON import_jobs(status) WHERE status IN ('queued','preflight','running','verifying','canceling','undoing');
CREATE TABLE IF NOT EXISTS import_job_items (
  job_id TEXT NOT NULL REFERENCES import_jobs(id) ON DELETE CASCADE,
  item_key TEXT NOT NULL,
  unit TEXT NOT NULL CHECK (unit IN ( 'tasks','memory','skills','connectors','providers')),
  external_id TEXT,
  display_name TEXT,
  status TEXT NOT NULL CHECK (status IN ( 'pending','reading','writing','done','skipped', 'failed','canceled','undone','undo_skipped')),
  conflict TEXT NOT NULL DEFAULT 'none' CHECK (conflict IN ( 'none','already_imported','name_collision','version_collision')),
  target_kind TEXT,
  target_id TEXT,
  target_meta_json TEXT NOT NULL DEFAULT '{}',
  fingerprint TEXT,
  previous_json TEXT,
  bytes INTEGER NOT NULL DEFAULT 0,
  message_count INTEGER,
  error_code TEXT,
  error_detail TEXT,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (job_id, item_key)
);
CREATE INDEX IF NOT EXISTS idx_import_job_items_status ON import_job_items(job_id, status);
CREATE TABLE IF NOT EXISTS import_object_origins (
  source_id TEXT NOT NULL,
  unit TEXT NOT NULL,
  external_id TEXT NOT NULL,
  target_kind TEXT NOT NULL,
  target_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  job_id TEXT NOT NULL REFERENCES import_jobs(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (source_id, unit, external_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_import_origins_target ON import_object_origins(target_kind, target_id);
CREATE INDEX IF NOT EXISTS idx_import_origins_job ON import_object_origins(job_id);
)";

// These statements have no IF NOT EXISTS, so the main batch is for an empty database; a second run
// fails at kv. The UNIQUE on projects.path is what ON CONFLICT(path) in upsert_project relies on.
// With foreign keys enforced, deleting a project keeps its sessions and sets their project_id to
// null, while deleting a provider removes its models. sessions.provider_id has no REFERENCES, so a
// session can name a provider that is gone.
constexpr char kMainHead[] = R"(
CREATE TABLE kv (
  ns TEXT NOT NULL,
  key TEXT NOT NULL,
  value_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (ns, key)
) WITHOUT ROWID;
CREATE TABLE projects (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  last_opened_at INTEGER NOT NULL
);
CREATE TABLE providers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  vendor_key TEXT NOT NULL DEFAULT 'custom',
  type TEXT NOT NULL DEFAULT 'openai_compatible',
  protocol TEXT NOT NULL DEFAULT 'openai_compatible',
  api_style TEXT,
  auth_kind TEXT NOT NULL DEFAULT 'api_key_and_base_url',
  base_url TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  secret_ref TEXT,
  default_model_id TEXT,
  config_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  owner_plugin_id TEXT
);
CREATE INDEX idx_providers_owner ON providers(owner_plugin_id) WHERE owner_plugin_id IS NOT NULL;
CREATE TABLE models (
  provider_id TEXT NOT NULL REFERENCES providers(id) ON DELETE CASCADE,
  model_id TEXT NOT NULL,
  display_name TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'user',
  capabilities_json TEXT NOT NULL DEFAULT '[]',
  context_window INTEGER,
  max_output_tokens INTEGER,
  deprecated INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (provider_id, model_id)
) WITHOUT ROWID;
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  project_id INTEGER REFERENCES projects(id) ON DELETE SET NULL,
  project_group_id TEXT,
  provider_id TEXT,
  model_id TEXT,
  mode TEXT NOT NULL DEFAULT 'agent',
  vode_mode TEXT CHECK (vode_mode IS NULL OR vode_mode IN ('general', 'code', 'design')),
  title_source TEXT NOT NULL DEFAULT 'legacy' CHECK (title_source IN ('legacy', 'default', 'manual', 'generated')),
  thinking_level TEXT NOT NULL DEFAULT 'off' CHECK (thinking_level IN ('off', 'minimal', 'low', 'medium', 'high', 'xhigh', 'max', 'omit')),
  permission_mode TEXT NOT NULL DEFAULT 'inherit' CHECK (permission_mode IN ('inherit', 'ask', 'accept-edits', 'auto')),
  source TEXT,
  deleted_at INTEGER,
  pinned INTEGER NOT NULL DEFAULT 0,
  last_seq INTEGER NOT NULL DEFAULT 0,
  todo_revision INTEGER NOT NULL DEFAULT 0,
  todo_updated_at INTEGER,
  execution_kind TEXT NOT NULL DEFAULT 'local' CHECK (execution_kind IN ('local', 'host')),
  execution_host_key TEXT,
  execution_working_dir TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX idx_sessions_updated_id ON sessions(updated_at DESC, id DESC);
CREATE INDEX idx_sessions_project ON sessions(project_id) WHERE project_id IS NOT NULL;
CREATE INDEX idx_sessions_vode_mode ON sessions(vode_mode) WHERE vode_mode IS NOT NULL;
CREATE INDEX idx_sessions_deleted ON sessions(deleted_at) WHERE deleted_at IS NOT NULL;
CREATE INDEX idx_sessions_execution_host ON sessions(execution_host_key) WHERE execution_host_key IS NOT NULL;
)";

// messages_fts keeps no copy of the text but reads it from messages by mid, so the three triggers
// must keep the index in step. The 'delete' command needs the old text exactly as indexed, or
// stale terms stay behind. Null text is not indexed: an update from null to "abc" inserts without
// deleting, and the reverse deletes without inserting. INSERT OR REPLACE does not fire messages_ad
// unless recursive_triggers is on. Partial unique indexes allow one running turn per session and
// one running run per task.
constexpr char kMainMiddle[] = R"(
CREATE TABLE session_import_origins (
  plugin_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  external_id TEXT NOT NULL,
  session_id TEXT NOT NULL UNIQUE REFERENCES sessions(id) ON DELETE CASCADE,
  source_label TEXT,
  origin_json TEXT,
  created_at INTEGER NOT NULL,
  UNIQUE(plugin_id, source_id, external_id)
);
CREATE INDEX idx_session_import_origins_plugin ON session_import_origins(plugin_id, source_id, created_at DESC);
CREATE TABLE turns (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  status TEXT NOT NULL DEFAULT 'running',
  provider_id TEXT,
  model_id TEXT,
  error_code TEXT,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  usage_json TEXT,
  started_at INTEGER NOT NULL,
  ended_at INTEGER
);
CREATE INDEX idx_turns_session ON turns(session_id, started_at DESC);
CREATE INDEX idx_turns_ended_at ON turns(ended_at DESC);
CREATE UNIQUE INDEX idx_turns_one_running_session ON turns(session_id) WHERE status = 'running';
CREATE TABLE turn_queue (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  principal TEXT NOT NULL,
  idempotency_key TEXT,
  input_hash TEXT NOT NULL,
  content TEXT NOT NULL,
  attachments_json TEXT,
  session_message_id TEXT,
  user_message_id TEXT,
  permission_mode TEXT NOT NULL,
  position INTEGER NOT NULL,
  priority INTEGER,
  voice_origin_json TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX idx_turn_queue_session ON turn_queue(session_id, position);
CREATE UNIQUE INDEX idx_turn_queue_idempotency ON turn_queue(session_id, principal, idempotency_key) WHERE idempotency_key IS NOT NULL;
CREATE TABLE messages (
  mid INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  turn_id TEXT REFERENCES turns(id) ON DELETE SET NULL,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL,
  tool_name TEXT,
  is_error INTEGER NOT NULL DEFAULT 0,
  text TEXT,
  created_at INTEGER NOT NULL,
  streaming INTEGER,
  UNIQUE (session_id, seq)
);
CREATE VIRTUAL TABLE messages_fts USING fts5(text, content='messages', content_rowid='mid', tokenize='trigram');
CREATE TRIGGER messages_ai AFTER INSERT ON messages WHEN new.text IS NOT NULL BEGIN
  INSERT INTO messages_fts(rowid, text) VALUES (new.mid, new.text);
END;
CREATE TRIGGER messages_ad AFTER DELETE ON messages WHEN old.text IS NOT NULL BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, text) VALUES ('delete', old.mid, old.text);
END;
CREATE TRIGGER messages_au AFTER UPDATE OF text ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, text) SELECT 'delete', old.mid, old.text WHERE old.text IS NOT NULL;
  INSERT INTO messages_fts(rowid, text) SELECT new.mid, new.text WHERE new.text IS NOT NULL;
END;
CREATE INDEX idx_messages_created ON messages(created_at DESC);
CREATE INDEX idx_messages_session_created ON messages(session_id, created_at DESC, seq DESC, id ASC);
CREATE TABLE artifacts (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  op TEXT NOT NULL,
  turn_id TEXT,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (session_id, path)
) WITHOUT ROWID;
CREATE INDEX idx_artifacts_time ON artifacts(updated_at DESC);
CREATE TABLE message_revisions (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  root_user_id TEXT NOT NULL,
  revision_index INTEGER NOT NULL,
  is_active INTEGER NOT NULL DEFAULT 0,
  message_count INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  UNIQUE (session_id, root_user_id, revision_index)
);
CREATE INDEX idx_message_revisions_root ON message_revisions(session_id, root_user_id, revision_index);
CREATE TABLE scheduled_tasks (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  prompt TEXT NOT NULL,
  cadence TEXT NOT NULL DEFAULT 'manual',
  enabled INTEGER NOT NULL DEFAULT 1,
  archived INTEGER NOT NULL DEFAULT 0,
  project_id INTEGER REFERENCES projects(id) ON DELETE SET NULL,
  config_json TEXT NOT NULL DEFAULT '{}',
  last_run_at INTEGER,
  next_run_at INTEGER,
  run_requested_at INTEGER,
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision > 0),
  output_mode TEXT NOT NULL DEFAULT 'independent' CHECK (output_mode IN ('independent', 'merged')),
  merged_session_id TEXT,
  expires_at INTEGER,
  pause_reason TEXT CHECK (pause_reason IS NULL OR pause_reason IN ('manual', 'expired', 'failureCircuit', 'workspaceMissing')),
  consecutive_errors INTEGER NOT NULL DEFAULT 0 CHECK (consecutive_errors >= 0),
  last_error TEXT,
  last_duration_ms INTEGER,
  delete_after_run INTEGER NOT NULL DEFAULT 0 CHECK (delete_after_run IN (0, 1)),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE task_runs (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES scheduled_tasks(id) ON DELETE CASCADE,
  session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
  status TEXT NOT NULL DEFAULT 'running',
  error_code TEXT,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  scheduled_for INTEGER,
  trigger TEXT,
  snapshot_json TEXT,
  task_revision INTEGER
);
CREATE INDEX idx_task_runs ON task_runs(task_id, started_at DESC);
CREATE INDEX idx_task_runs_status ON task_runs(status, started_at DESC);
CREATE UNIQUE INDEX idx_task_runs_one_running ON task_runs(task_id) WHERE status = 'running';
CREATE UNIQUE INDEX idx_task_runs_missed ON task_runs(task_id, scheduled_for) WHERE status = 'missed' AND scheduled_for IS NOT NULL;
CREATE INDEX idx_scheduled_tasks_due ON scheduled_tasks(enabled, next_run_at) WHERE next_run_at IS NOT NULL AND archived = 0;
CREATE INDEX idx_scheduled_tasks_requested ON scheduled_tasks(run_requested_at) WHERE run_requested_at IS NOT NULL AND archived = 0;
CREATE UNIQUE INDEX idx_scheduled_tasks_merged_session ON scheduled_tasks(merged_session_id) WHERE merged_session_id IS NOT NULL;
CREATE TABLE secrets_meta (
  secret_ref TEXT PRIMARY KEY,
  owner_kind TEXT NOT NULL DEFAULT 'provider',
  owner_id TEXT,
  kind TEXT NOT NULL DEFAULT 'api_key',
  backend TEXT NOT NULL,
  updated_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE audit_log (
  id INTEGER PRIMARY KEY,
  ts INTEGER NOT NULL,
  kind TEXT NOT NULL,
  session_id TEXT,
  payload_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX idx_audit_ts ON audit_log(ts);
CREATE INDEX idx_audit_session ON audit_log(session_id, ts) WHERE session_id IS NOT NULL;
)";

// A session can have one pending approval, so the earlier one must leave that status before the
// next is inserted. The CHECKs on action, target_permission_mode, execution_state and target_mode
// accept null without saying so, because SQLite rejects a row when a CHECK is false, and null IN
// (...) is null. turn_id has no REFERENCES, so removing a turn leaves its approval, while removing
// the session takes it along.
constexpr char kPlanApprovals[] = R"(
CREATE TABLE IF NOT EXISTS plan_approvals (
  request_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  turn_id TEXT NOT NULL,
  tool_call_id TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL DEFAULT 'plan' CHECK (kind IN ('plan', 'goal')),
  plan_json TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  question TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL CHECK (status IN ( 'pending', 'approved', 'changes_requested', 'rejected', 'expired', 'interrupted' )),
  action TEXT CHECK (action IN ('approve', 'request_changes', 'reject')),
  target_permission_mode TEXT CHECK (target_permission_mode IN ('ask', 'accept-edits', 'auto')),
  feedback TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  expires_at INTEGER,
  resolved_at INTEGER,
  error_code TEXT,
  artifact_relative_path TEXT,
  artifact_sha256 TEXT,
  artifact_size_bytes INTEGER,
  version INTEGER NOT NULL DEFAULT 1,
  execution_id TEXT UNIQUE,
  execution_state TEXT CHECK (execution_state IN ( 'queued', 'running', 'completed', 'interrupted' )),
  target_mode TEXT CHECK (target_mode IN ('agent', 'goal'))
);
CREATE INDEX IF NOT EXISTS idx_plan_approvals_session ON plan_approvals(session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_plan_approvals_pending ON plan_approvals(status, created_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_plan_approvals_one_pending_session ON plan_approvals(session_id) WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS idx_plan_approvals_execution_queue ON plan_approvals(execution_state, created_at DESC) WHERE execution_state IN ('queued', 'running');
CREATE INDEX IF NOT EXISTS idx_plan_approvals_execution_id ON plan_approvals(execution_id) WHERE execution_id IS NOT NULL;
)";

// None of these tables references sessions or turns, so deleting a session does not cascade here.
// The inbox is keyed by identity and the deliveries by event_id: two events e1 and e2 with one
// identity take one inbox row and two delivery rows. Timeline positions are unique per scope and
// remote_id, and SQLite checks this row by row, so raising a run of positions by one in a single
// UPDATE can collide.
constexpr char kRemoteIngress[] = R"(
CREATE TABLE IF NOT EXISTS rc_ingress_environments (
  scope TEXT PRIMARY KEY,
  environment_id TEXT NOT NULL,
  cursor INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS rc_ingress_bindings (
  scope TEXT NOT NULL,
  local_id TEXT NOT NULL,
  remote_id TEXT,
  cursor INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 0,
  history_anchor TEXT,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (scope, local_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_rc_ingress_bindings_remote ON rc_ingress_bindings(scope, remote_id) WHERE remote_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS rc_ingress_inbox (
  scope TEXT NOT NULL,
  remote_id TEXT NOT NULL,
  identity TEXT NOT NULL,
  event_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  kind TEXT NOT NULL,
  input_id TEXT,
  turn_id TEXT,
  state TEXT NOT NULL,
  delivery TEXT NOT NULL DEFAULT 'received',
  error TEXT,
  result TEXT,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (scope, remote_id, identity)
);
CREATE TABLE IF NOT EXISTS rc_ingress_deliveries (
  scope TEXT NOT NULL,
  remote_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  identity TEXT NOT NULL,
  PRIMARY KEY (scope, remote_id, event_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS rc_ingress_environment_inbox (
  scope TEXT NOT NULL,
  event_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  event_type TEXT NOT NULL,
  metadata TEXT,
  PRIMARY KEY (scope, event_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS rc_ingress_timeline (
  scope TEXT NOT NULL,
  remote_id TEXT NOT NULL,
  uuid TEXT NOT NULL,
  position INTEGER NOT NULL,
  message_id TEXT,
  turn_id TEXT,
  timestamp INTEGER,
  confirmed INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (scope, remote_id, uuid)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_rc_ingress_timeline_position ON rc_ingress_timeline(scope, remote_id, position);
CREATE INDEX IF NOT EXISTS idx_rc_ingress_timeline_turn ON rc_ingress_timeline(scope, remote_id, turn_id, position);
CREATE TABLE IF NOT EXISTS rc_ingress_management (
  scope TEXT NOT NULL,
  local_id TEXT NOT NULL,
  operation TEXT NOT NULL CHECK (operation IN ('rename', 'archive', 'delete')),
  title TEXT,
  revision INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (scope, local_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS chat_session_input_receipts (
  session_id TEXT NOT NULL,
  input_id TEXT NOT NULL,
  turn_id TEXT,
  fingerprint TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('accepted', 'dispatching', 'dispatched', 'failed', 'unknown')),
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (session_id, input_id)
);
)";

// A message belongs to its target: deleting the target session removes it. source_session_id has
// no REFERENCES, so the message outlives its sender, and source_title still holds a name to show.
// A second insert with the same plugin, source and idempotency_key conflicts instead of doubling
// the message. The receipt index allows one completion per reply_to_message_id; replies of other
// kinds are not limited.
constexpr char kSessionCollaboration[] = R"(
CREATE TABLE IF NOT EXISTS session_collaboration_links (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  created_by_session_id TEXT NOT NULL,
  plugin_id TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_session_collaboration_creator ON session_collaboration_links(created_by_session_id);
CREATE TABLE IF NOT EXISTS session_collaboration_messages (
  id TEXT PRIMARY KEY,
  plugin_id TEXT NOT NULL,
  source_session_id TEXT NOT NULL,
  source_title TEXT NOT NULL,
  target_session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  target_title TEXT NOT NULL,
  kind TEXT NOT NULL CHECK(kind IN ('task', 'message', 'completion')),
  content TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('queued', 'running', 'completed', 'failed', 'cancelled', 'interrupted')),
  notify_on_completion INTEGER NOT NULL DEFAULT 0,
  turn_id TEXT REFERENCES turns(id) ON DELETE SET NULL,
  reply_to_message_id TEXT,
  idempotency_key TEXT NOT NULL,
  remaining_hops INTEGER NOT NULL,
  permission_ceiling TEXT NOT NULL CHECK(permission_ceiling IN ('ask', 'accept-edits', 'auto')),
  result TEXT,
  error TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(plugin_id, source_session_id, idempotency_key)
);
CREATE INDEX IF NOT EXISTS idx_session_collaboration_target ON session_collaboration_messages(target_session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_session_collaboration_source ON session_collaboration_messages(source_session_id, created_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_session_collaboration_turn ON session_collaboration_messages(turn_id) WHERE turn_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_session_collaboration_receipt ON session_collaboration_messages(reply_to_message_id) WHERE kind = 'completion';
)";

// owner_session_id has no REFERENCES, so side chats stay when the owner's row goes. label_ordinal
// is unique per owner whatever the lifecycle state: after chats 1, 2 and a closed 3, the next chat
// needs 4, because the closed row still holds its number.
constexpr char kSideChats[] = R"(
CREATE TABLE IF NOT EXISTS side_chats (
  side_chat_id TEXT PRIMARY KEY,
  owner_session_id TEXT NOT NULL,
  label_ordinal INTEGER NOT NULL,
  title TEXT NOT NULL,
  anchor_message_id TEXT NOT NULL,
  lifecycle_state TEXT NOT NULL DEFAULT 'active' CHECK (lifecycle_state IN ('active','expired','unavailable','closed')),
  cleanup_state TEXT NOT NULL DEFAULT 'none' CHECK (cleanup_state IN ('none','inProgress','failed')),
  cleanup_failure_code TEXT,
  prompt_injected INTEGER NOT NULL DEFAULT 0,
  last_activity_at INTEGER NOT NULL,
  expires_at INTEGER,
  expired_at INTEGER,
  closed_at INTEGER,
  close_reason TEXT CHECK (close_reason IN ('user_closed','manual_cleanup','idle_timeout','runtime_ended', 'memory_configuration_changed','process_ended')),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (owner_session_id, label_ordinal)
);
CREATE INDEX IF NOT EXISTS idx_side_chats_owner ON side_chats(owner_session_id, lifecycle_state, last_activity_at DESC);
CREATE INDEX IF NOT EXISTS idx_side_chats_open ON side_chats(lifecycle_state, expires_at) WHERE lifecycle_state = 'active';
)";

// The active target index covers pending, starting and evolving, so a skill has one open
// suggestion across all sessions, and that one must reach another status before a new one is
// inserted. A partial index serves a query when the WHERE clause implies the index condition:
// filtering on expires_at without status = 'pending' cannot use skill_evolution_expiry_idx.
// Suggestions name their attempt without REFERENCES, so deleting an attempt does not touch them.
constexpr char kSkillEvolution[] = R"(
CREATE TABLE IF NOT EXISTS skill_evolution_attempts (
  source_session_id TEXT NOT NULL,
  attempt_id TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  PRIMARY KEY (source_session_id, attempt_id)
);
CREATE TABLE IF NOT EXISTS skill_evolution_suggestions (
  id TEXT PRIMARY KEY,
  skill_name TEXT NOT NULL,
  action TEXT NOT NULL CHECK (action IN ('create','update')),
  summary TEXT NOT NULL,
  rationale TEXT,
  confidence REAL NOT NULL CHECK (confidence >= 0 AND confidence <= 1),
  source_session_id TEXT NOT NULL,
  attempt_id TEXT NOT NULL,
  source_request_ids_json TEXT NOT NULL DEFAULT '[]',
  review_score INTEGER,
  skill_file_hash TEXT,
  written_file_hash TEXT,
  status TEXT NOT NULL CHECK (status IN ('pending','starting','evolving','evolved','dismissed','expired','hash_invalidated')),
  reason TEXT,
  evolution_session_id TEXT UNIQUE,
  evolution_turn_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS skill_evolution_active_target_idx ON skill_evolution_suggestions(skill_name) WHERE status IN ('pending','starting','evolving');
CREATE INDEX IF NOT EXISTS skill_evolution_source_idx ON skill_evolution_suggestions(source_session_id, created_at);
CREATE INDEX IF NOT EXISTS skill_evolution_restore_idx ON skill_evolution_suggestions(evolution_session_id) WHERE evolution_session_id IS NOT NULL OR status = 'starting';
CREATE INDEX IF NOT EXISTS skill_evolution_visible_idx ON skill_evolution_suggestions(source_session_id, created_at) WHERE status IN ('pending','starting');
CREATE INDEX IF NOT EXISTS skill_evolution_expiry_idx ON skill_evolution_suggestions(expires_at) WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS skill_evolution_cleanup_idx ON skill_evolution_suggestions(updated_at) WHERE evolution_session_id IS NULL AND status IN ('evolved','dismissed','expired','hash_invalidated');
CREATE INDEX IF NOT EXISTS skill_evolution_attempt_reference_idx ON skill_evolution_suggestions(source_session_id, attempt_id);
)";

// The notifications table as its last rebuild (version 31) left it; that step creates it
// from the same columns and indexes.
constexpr char kNotificationColumns[] = R"( (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ( 'task.completed', 'task.failed', 'task.uncertain', 'permission.pending', 'question.pending', 'plan.pending', 'delivery.failed', 'scheduled.missed')),
  session_id TEXT REFERENCES sessions(id) ON DELETE CASCADE,
  session_title TEXT NOT NULL,
  turn_id TEXT,
  subject_id TEXT,
  error_code TEXT,
  blocking INTEGER NOT NULL DEFAULT 0 CHECK (blocking IN (0, 1)),
  state TEXT NOT NULL DEFAULT 'open' CHECK (state IN ('open', 'snoozed', 'resolved', 'dismissed')),
  payload_json TEXT NOT NULL DEFAULT '{}',
  snoozed_until INTEGER,
  resolved_at INTEGER,
  resolution_json TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  read_at INTEGER
);)";

// idx_notifications_turn covers the three task outcomes, so a turn has at most one outcome row but
// can have permission or question rows beside it. idx_notifications_subject has no condition on
// state: a resolved or dismissed row still occupies its kind and subject_id, so raising the same
// subject again has to update that row.
constexpr char kNotificationIndexes[] = R"(
CREATE UNIQUE INDEX IF NOT EXISTS idx_notifications_turn ON notifications(turn_id) WHERE turn_id IS NOT NULL AND kind IN ('task.completed', 'task.failed', 'task.uncertain');
CREATE UNIQUE INDEX IF NOT EXISTS idx_notifications_subject ON notifications(kind, subject_id) WHERE subject_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_notifications_created ON notifications(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_notifications_unread ON notifications(created_at DESC) WHERE read_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_notifications_state ON notifications(state, snoozed_until, created_at DESC);
)";

// Revisions start at 1 and a number can be used once per turn, so a writer has to take a free one,
// such as 3 after 1 and 2. No constraint ties the newest row to turns.status; code that writes
// both must keep them in step.
constexpr char kTurnStateRevisions[] = R"(
CREATE TABLE IF NOT EXISTS turn_state_revisions (
  turn_id TEXT NOT NULL REFERENCES turns(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL CHECK (revision > 0),
  status TEXT NOT NULL,
  error_code TEXT,
  at INTEGER NOT NULL,
  PRIMARY KEY (turn_id, revision)
);
CREATE INDEX IF NOT EXISTS idx_turn_state_revisions_turn ON turn_state_revisions(turn_id, revision DESC);
)";

// Files hang from the change set, not directly from the turn, so the set must be inserted before
// its files, and deleting it takes them along. A path appears once per turn, so several changes to
// one file share a row, with separate columns for the first and last snapshot.
constexpr char kTurnChangeSets[] = R"(
CREATE TABLE IF NOT EXISTS turn_change_sets (
  turn_id TEXT PRIMARY KEY REFERENCES turns(id) ON DELETE CASCADE,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  coverage TEXT NOT NULL DEFAULT 'complete' CHECK (coverage IN ('complete', 'partial')),
  coverage_reason TEXT,
  file_count INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  finalized_at INTEGER,
  undone_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_turn_change_sets_session ON turn_change_sets(session_id, created_at DESC);
CREATE TABLE IF NOT EXISTS turn_change_set_files (
  turn_id TEXT NOT NULL REFERENCES turn_change_sets(turn_id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  first_snapshot_id TEXT NOT NULL,
  last_snapshot_id TEXT NOT NULL,
  operation TEXT NOT NULL,
  first_before_hash TEXT,
  last_after_hash TEXT,
  snapshot_ids_json TEXT NOT NULL DEFAULT '[]',
  reversible INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'undone', 'conflict', 'unavailable')),
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (turn_id, path)
);
)";

// session_id is the primary key, so a session has at most one goal and a new one has to take over
// the row. As in kSessionTodo, the instr test is needed because length() does not see past a NUL.
// turn_id has no REFERENCES and can name a turn that is gone.
constexpr char kSessionGoal[] = R"(
CREATE TABLE IF NOT EXISTS session_goal (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  proposal_id TEXT NOT NULL,
  title TEXT NOT NULL,
  question TEXT NOT NULL,
  contract TEXT NOT NULL CHECK ( length(contract) > 0 AND instr(contract, char(0)) = 0 ),
  artifact_path TEXT NOT NULL,
  artifact_sha256 TEXT NOT NULL,
  artifact_size INTEGER NOT NULL,
  intent TEXT NOT NULL CHECK (intent IN ('active', 'paused')),
  turn_id TEXT,
  revision INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_session_goal_turn ON session_goal(turn_id) WHERE turn_id IS NOT NULL;
)";


// Repeats idx_sessions_deleted from kMainHead and session_import_origins with its index from
// kMainMiddle, here with IF NOT EXISTS so that it can run where some of them exist. fresh_batches
// does not list it, so the lookups below read the other copy, and a change to the table has to be
// made in both. sessions must exist first, because CREATE INDEX fails on a missing table.
constexpr char kSessionImportOrigins[] = R"(
CREATE INDEX IF NOT EXISTS idx_sessions_deleted ON sessions(deleted_at) WHERE deleted_at IS NOT NULL;
CREATE TABLE IF NOT EXISTS session_import_origins (
  plugin_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  external_id TEXT NOT NULL,
  session_id TEXT NOT NULL UNIQUE REFERENCES sessions(id) ON DELETE CASCADE,
  source_label TEXT,
  origin_json TEXT,
  created_at INTEGER NOT NULL,
  UNIQUE(plugin_id, source_id, external_id)
);
CREATE INDEX IF NOT EXISTS idx_session_import_origins_plugin ON session_import_origins(plugin_id, source_id, created_at DESC);
)";


// sizeof on an array built from a literal counts the terminating NUL, and n - 1 drops it: for "ab"
// sizeof is 3 and the view has 2 characters. n must be at least 1.
constexpr std::string_view view(const char* s, std::size_t n) { return std::string_view(s, n - 1); }

// Batch 1 holds the checklist and import texts that later steps also run on their own.
const std::string kMainText = std::string(kMainHead) + kSessionTodo + kMainMiddle + kAgentImport;
// kNotificationColumns opens with " (", so name and parenthesis land on one line, "CREATE TABLE IF
// NOT EXISTS notifications (", which is the form opens_table looks for.
const std::string kNotificationsText =
    std::string("\nCREATE TABLE IF NOT EXISTS notifications") + kNotificationColumns + ";" + kNotificationIndexes;

}  // namespace

// Points into kMainText, so the string has to be defined above it: globals in one file are
// initialised from top to bottom. The string is built at start-up, so an initialiser in another
// file could still find this view empty. The same holds for kNotificationsBatch.
const std::string_view kMainBatch = kMainText;
const std::string_view kPlanApprovalsBatch = view(kPlanApprovals, sizeof kPlanApprovals);
const std::string_view kRemoteIngressBatch = view(kRemoteIngress, sizeof kRemoteIngress);
const std::string_view kSessionCollaborationBatch = view(kSessionCollaboration, sizeof kSessionCollaboration);
const std::string_view kSideChatsBatch = view(kSideChats, sizeof kSideChats);
const std::string_view kSkillEvolutionBatch = view(kSkillEvolution, sizeof kSkillEvolution);
const std::string_view kNotificationsBatch = kNotificationsText;
// Carries no table name, so a caller puts CREATE TABLE and a name in front, as kNotificationsText
// does.
const std::string_view kNotificationColumnsText = view(kNotificationColumns, sizeof kNotificationColumns);
const std::string_view kNotificationIndexesBatch = view(kNotificationIndexes, sizeof kNotificationIndexes);
const std::string_view kTurnStateRevisionsBatch = view(kTurnStateRevisions, sizeof kTurnStateRevisions);
const std::string_view kTurnChangeSetsBatch = view(kTurnChangeSets, sizeof kTurnChangeSets);
const std::string_view kSessionGoalBatch = view(kSessionGoal, sizeof kSessionGoal);
// This text and kAgentImport are already inside kMainText. Their IF NOT EXISTS lets them run alone
// on a database that has the tables, but a table that exists is left as it is, even if its columns
// differ.
const std::string_view kSessionTodoBatch = view(kSessionTodo, sizeof kSessionTodo);
const std::string_view kAgentImportBatch = view(kAgentImport, sizeof kAgentImport);
const std::string_view kSessionImportOriginsBatch = view(kSessionImportOrigins, sizeof kSessionImportOrigins);

namespace {

// Each line of the fresh batches, with the start of its view.
template <typename Visit>
bool each_line(Visit&& visit) {
  for (std::string_view batch : fresh_batches()) {
    while (!batch.empty()) {
      const std::size_t end = batch.find('\n');
      const std::string_view line = batch.substr(0, end);
      // A true result ends the whole scan, not just the current batch, so the first match in
      // fresh_batches order wins.
      if (visit(line)) return true;
      // Without this break, a last line with no newline would loop forever: npos + 1 wraps to 0,
      // so remove_prefix would take nothing away.
      if (end == std::string_view::npos) break;
      batch.remove_prefix(end + 1);
    }
  }
  return false;
}

bool opens_table(std::string_view line, std::string_view table) {
  // For "CREATE TABLE IF NOT EXISTS side_chats (" the first head matches but leaves "IF NOT EXISTS
  // side_chats (", which does not start with the table name, so the second head decides. The " ("
  // after the name rules out longer names that begin alike. The order of the tests keeps substr
  // inside the line; a start past the end would throw.
  for (std::string_view head : {"CREATE TABLE ", "CREATE TABLE IF NOT EXISTS "}) {
    if (line.starts_with(head) && line.substr(head.size()).starts_with(table) &&
        line.substr(head.size() + table.size()).starts_with(" ("))
      return true;
  }
  return false;
}

}  // namespace

// Returns the column's line without indent and trailing comma, the form that ALTER TABLE ADD
// COLUMN takes: sessions and pinned give "pinned INTEGER NOT NULL DEFAULT 0". The table has to be
// found first because names such as pinned and updated_at occur in several tables. An unknown
// table and an unknown column fail with the same message.
Result<std::string> column_definition(std::string_view table, std::string_view column) {
  bool inside = false;
  std::string found;
  each_line([&](std::string_view line) {
    if (!inside) {
      inside = opens_table(line, table);
      return false;
    }
    // Column lines are indented, so a line starting with ")" ends the table, also when WITHOUT
    // ROWID follows. Parentheses of a CHECK stay within their line. Without this reset, a column
    // missing here could be picked up from a later table.
    if (line.starts_with(")")) {
      inside = false;
      return false;
    }
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return false;
    line.remove_prefix(start);
    // The space after the name keeps title from matching title_source. starts_with has to be
    // tested first, since substr throws when its start lies past the end of the line.
    if (!line.starts_with(column) || line.substr(column.size(), 1) != " ") return false;
    if (line.ends_with(",")) line.remove_suffix(1);
    found = std::string(line);
    return true;
  });
  if (found.empty()) return fail("schema has no column " + std::string(column) + " in table " + std::string(table));
  return found;
}

// Returns the statements in the order asked for, one per line, with IF NOT EXISTS so that they can
// run where an index is already there. One unknown name fails the whole call, and an empty list
// gives an empty string.
Result<std::string> index_statements(std::initializer_list<std::string_view> indexes) {
  std::string out;
  for (std::string_view index : indexes) {
    std::string statement;
    each_line([&](std::string_view line) {
      for (std::string_view head : {"CREATE INDEX ", "CREATE UNIQUE INDEX "}) {
        if (!line.starts_with(head)) continue;
        std::string_view rest = line.substr(head.size());
        // 14 is the length of "IF NOT EXISTS ". It is cut when present and put back below, so both
        // spellings come out alike: "CREATE INDEX idx_turns_session ON ..." becomes "CREATE INDEX
        // IF NOT EXISTS idx_turns_session ON ...".
        if (rest.starts_with("IF NOT EXISTS ")) rest.remove_prefix(14);
        // Requiring " ON " after the name stops idx_task_runs from matching idx_task_runs_status.
        if (!rest.starts_with(index) || !rest.substr(index.size()).starts_with(" ON ")) continue;
        // The rest of the line is taken as it stands, WHERE clause and semicolon included, so an
        // index statement split over two lines would be cut short here.
        statement = std::string(head) + "IF NOT EXISTS " + std::string(rest);
        return true;
      }
      return false;
    });
    if (statement.empty()) return fail("schema has no index " + std::string(index));
    out += statement;
    out += '\n';
  }
  return out;
}

// The main batch comes first because later ones refer to its sessions and turns tables. A new
// batch has to be listed here for column_definition and index_statements to find its text, and the
// array size must grow with it in the return type and below. The views are copied on the first
// call and kept, so a first call before kMainBatch is initialised would hold an empty view for the
// rest of the run.
const std::array<std::string_view, 10>& fresh_batches() {
  static const std::array<std::string_view, 10> batches = {
      kMainBatch,          kPlanApprovalsBatch,   kRemoteIngressBatch,       kSessionCollaborationBatch,
      kSideChatsBatch,     kSkillEvolutionBatch,  kNotificationsBatch,       kTurnStateRevisionsBatch,
      kTurnChangeSetsBatch, kSessionGoalBatch};
  return batches;
}

}  // namespace host::db::schema

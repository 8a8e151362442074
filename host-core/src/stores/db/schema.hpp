#pragma once
// The SQL of the schema at version 35. Batches 2 to 10 are shared with the migration steps
// and the skill-evolution repair, so both roads create identical objects.
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace host::db::schema {

extern const std::string_view kMainBatch;               // 1: kv ... import tables, message search
extern const std::string_view kPlanApprovalsBatch;      // 2
extern const std::string_view kRemoteIngressBatch;      // 3
extern const std::string_view kSessionCollaborationBatch;  // 4
extern const std::string_view kSideChatsBatch;          // 5
extern const std::string_view kSkillEvolutionBatch;     // 6
extern const std::string_view kNotificationsBatch;      // 7
extern const std::string_view kTurnStateRevisionsBatch;  // 8
extern const std::string_view kTurnChangeSetsBatch;     // 9
extern const std::string_view kSessionGoalBatch;        // 10

// Pieces of batch 1 that migration steps run on their own.
extern const std::string_view kSessionTodoBatch;
extern const std::string_view kAgentImportBatch;
extern const std::string_view kSessionImportOriginsBatch;  // with idx_sessions_deleted

// The notifications table's column list ("(...)") and its indexes, for the step that rebuilds it.
extern const std::string_view kNotificationColumnsText;
extern const std::string_view kNotificationIndexesBatch;

// The ten batches in the order a new file receives them.
const std::array<std::string_view, 10>& fresh_batches();

// What a migration step adds, read from the batches above so that a step and a new file make
// the same objects. The definition of `column` in `table`'s CREATE TABLE ("name TYPE ...", no
// comma), or a failure naming both.
Result<std::string> column_definition(std::string_view table, std::string_view column);
// The CREATE INDEX statements of `indexes`, each with IF NOT EXISTS, in the order given.
Result<std::string> index_statements(std::initializer_list<std::string_view> indexes);

}  // namespace host::db::schema

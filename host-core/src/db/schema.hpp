#pragma once
// The SQL of the schema at version 35. Batches 2 to 10 are shared with the migration steps
// and the skill-evolution repair, so both roads create identical objects.
#include <array>
#include <string_view>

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

}  // namespace host::db::schema

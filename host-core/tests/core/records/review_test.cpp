// Permission prompts, review snapshots and the snapshot metadata readers.
#include <gtest/gtest.h>

#include "core/records/review.hpp"
#include "record_cases.hpp"

namespace host::records {
namespace {

// Checks the JSON text written for permission requests, snapshot summaries, rollback results and
// decisions, then the reading of snapshot enumerations from text. The writer's output is compared
// whole where the exact members matter, and through contains() where only presence does. Members
// are written in name order, so the expected literals follow that order and not the order of the
// fields.
TEST(ReviewEncoders, MembersAndOmissions) {
  PermissionRequest request{"r", "s", "c", "Bash", RiskLevel::high, Json{{"cmd", "rm"}}, "why", std::nullopt, "t"};
  EXPECT_EQ(to_json_text(serialize_permission_request(request)),
            R"({"argsPreview":{"cmd":"rm"},"createdAt":"t","reason":"why","requestId":"r","risk":"high",)"
            R"("sessionId":"s","toolCallId":"c","toolName":"Bash"})");
  // Until now the member was empty and the text above had no commandShellId; giving it a value is
  // what makes it appear.
  request.commandShellId = "bash";
  EXPECT_TRUE(serialize_permission_request(request).contains("commandShellId"));

  SnapshotSummary summary;
  summary.version = 1;
  summary.snapshot_id = "sn";
  summary.message_id = "m";
  summary.path = "a.txt";
  // The enumerator remove is written as "delete", and the status deleted as "deleted"; the two are
  // separate members.
  summary.operation = SnapshotOperation::remove;
  summary.status = ChangeKind::deleted;
  summary.state = SnapshotState::rolled_back;
  summary.deletions = 2;
  EXPECT_EQ(to_json_text(encode(summary)),
            R"({"additions":0,"deletions":2,"hunks":[],"messageId":"m","operation":"delete","path":"a.txt",)"
            R"("reversible":false,"snapshotId":"sn","state":"rolledBack","status":"deleted","version":1})");
  // The flag is written only when true: the text above has no binary member, and truncated, still
  // false, stays out below.
  summary.binary = true;
  summary.after_hash = "h";
  summary.hunks = {DiffHunk{"@@ -1 +0,0 @@", {DiffLine{DiffKind::del, "x"}}}};
  auto value = encode(summary);
  EXPECT_EQ(value["binary"], true);
  // Absence is tested with contains(), because operator[] on a mutable JSON object would add the
  // missing key as null.
  EXPECT_FALSE(value.contains("truncated"));
  EXPECT_FALSE(value.contains("beforeHash"));
  EXPECT_EQ(to_json_text(value["hunks"]), R"([{"header":"@@ -1 +0,0 @@","lines":[{"text":"x","type":"del"}]}])");

  EXPECT_EQ(to_json_text(serialize_rollback_result(RollbackResult{RollbackStatus::conflict, "sn", "m", "a.txt"})),
            R"({"messageId":"m","path":"a.txt","snapshotId":"sn","status":"conflict"})");
  EXPECT_EQ(to_json_text(encode(PermissionDecision::allow_session)), "\"allow-session\"");
}

TEST(SnapshotMetaReaders, TextPathEnumerations) {
  // An enumeration is a string or an object with one key whose value is null. Columns count from 1
  // and point at the offending place: in {"active":null,"x":null} the comma is column 15, where
  // the object had to close. Empty input is reported at column 0.
  test::expect_text_cases<SnapshotState>({
      {R"("rolledBack")", SnapshotState::rolled_back},
      {R"( {"active":null} )", SnapshotState::active},
      {R"("RolledBack")", "unknown variant `RolledBack`, expected `active` or `rolledBack` at line 1 column 12"},
      {R"({"active":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
      {R"({"active":null,"x":null})", "expected value at line 1 column 15"},
      {R"({"active":null)", "EOF while parsing an object at line 1 column 14"},
      {"5", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  });
  test::expect_text_cases<SnapshotOperation>({
      {R"("delete")", SnapshotOperation::remove},
      {R"("create")", "unknown variant `create`, expected one of `write`, `edit`, `delete` at line 1 column 8"},
  });
  // Names are case-sensitive. AfterHash gets 11, the same result as the unrelated name workspace.
  EXPECT_EQ(key_index<SnapshotMeta>("afterHash"), 8u);
  EXPECT_EQ(key_index<SnapshotMeta>("AfterHash"), 11u);
  EXPECT_EQ(key_index<SnapshotMeta>("workspace"), 11u);
}

}  // namespace
}  // namespace host::records

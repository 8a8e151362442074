// The shell's forms of artifacts, side chats, notifications and search answers.
#include <gtest/gtest.h>

#include "core/records/artifacts.hpp"
#include "core/records/json_writer.hpp"
#include "core/records/notifications.hpp"
#include "core/records/search.hpp"
#include "core/records/side_chats.hpp"

namespace host::records {
namespace {

// Compares the text written for artifacts, side chats, notifications and search answers with full
// expected literals. Each test fills records by hand and passes them to expect_encoded(), which
// encodes them and writes them as text; nothing is read back. The records differ in how an empty
// optional member is written, either as null or not at all, and the literals pin that choice for
// each one.
template <typename T>
void expect_encoded(const std::vector<std::pair<T, std::string>>& cases) {
  for (const auto& [record, text] : cases) EXPECT_EQ(to_json_text(encode(record)), text);
}

TEST(SideDataRecords, Artifact) {
  // An artifact without a session title has "sessionTitle":null; the member is not dropped.
  expect_encoded<ArtifactRecord>({
      {{"s", "T", "a.txt", "edit", "t"}, R"({"op":"edit","path":"a.txt","sessionId":"s","sessionTitle":"T","updatedAt":"t"})"},
      {{"s", std::nullopt, "a.txt", "write", "t"},
       R"({"op":"write","path":"a.txt","sessionId":"s","sessionTitle":null,"updatedAt":"t"})"},
  });
}

TEST(SideDataRecords, SideChat) {
  SideChatRecord open;
  open.side_chat_id = "sc";
  open.owner_session_id = "o";
  open.label_ordinal = 2;
  open.title = "Side chat 2";
  open.anchor_message_id = "m";
  open.lifecycle_state = "active";
  open.cleanup_state = "none";
  open.last_activity_at = 5;
  open.expires_at = 9;
  open.created_at = 1;
  open.updated_at = 5;
  // Copied once every shared field of the open chat is set, so the lines below list only what
  // closing changes. A field set on open after this point would not reach the closed record.
  SideChatRecord closed = open;
  closed.lifecycle_state = "closed";
  closed.cleanup_state = "failed";
  closed.cleanup_failure_code = "E";
  closed.has_started = true;
  // Clears the expiry copied from the open chat. It is then written as null, while expiredAt takes
  // the value 6.
  closed.expires_at.reset();
  closed.expired_at = 6;
  closed.closed_at = 7;
  closed.close_reason = "user_closed";
  // Every empty optional is written as null here, so both texts have the same set of members.
  // hasStarted is false in the first because the field's default is false.
  expect_encoded<SideChatRecord>({
      {open,
       R"({"anchorMessageId":"m","cleanupFailureCode":null,"cleanupState":"none","closeReason":null,"closedAt":null,)"
       R"("createdAt":1,"expiredAt":null,"expiresAt":9,"hasStarted":false,"labelOrdinal":2,"lastActivityAt":5,)"
       R"("lifecycleState":"active","ownerSessionId":"o","sideChatId":"sc","title":"Side chat 2","updatedAt":5})"},
      {closed,
       R"({"anchorMessageId":"m","cleanupFailureCode":"E","cleanupState":"failed","closeReason":"user_closed",)"
       R"("closedAt":7,"createdAt":1,"expiredAt":6,"expiresAt":null,"hasStarted":true,"labelOrdinal":2,)"
       R"("lastActivityAt":5,"lifecycleState":"closed","ownerSessionId":"o","sideChatId":"sc",)"
       R"("title":"Side chat 2","updatedAt":5})"},
  });
}

TEST(SideDataRecords, Notification) {
  NotificationRecord bare;
  bare.id = "n";
  bare.kind = "task.completed";
  // An empty title is still a title and is written as "", not as null.
  bare.sessionTitle = "";
  bare.state = "open";
  bare.createdAt = "c";
  bare.updatedAt = "u";
  // Starts from the bare record, so the two texts differ only in the members set below.
  NotificationRecord full = bare;
  full.sessionId = "s";
  full.turnId = "t";
  full.subjectId = "x";
  full.errorCode = "E";
  full.blocking = true;
  full.payloadJson = Json{{"k", 1}};
  full.snoozedUntil = "z";
  full.resolvedAt = "r";
  // An optional that holds a JSON null is not an empty optional: this one is written as
  // "resolutionJson":null, while the bare record has no such member.
  full.resolutionJson = Json(nullptr);
  full.readAt = "d";
  // The bare record never sets payloadJson, yet it is written as {}, the field's default.
  expect_encoded<NotificationRecord>({
      // The session is written as null when none; the other optional members are left out.
      {bare,
       R"({"blocking":false,"createdAt":"c","id":"n","kind":"task.completed","payloadJson":{},"sessionId":null,)"
       R"("sessionTitle":"","state":"open","updatedAt":"u"})"},
      {full,
       R"({"blocking":true,"createdAt":"c","errorCode":"E","id":"n","kind":"task.completed","payloadJson":{"k":1},)"
       R"("readAt":"d","resolutionJson":null,"resolvedAt":"r","sessionId":"s","sessionTitle":"","snoozedUntil":"z",)"
       R"("state":"open","subjectId":"x","turnId":"t","updatedAt":"u"})"},
  });
}

TEST(SideDataRecords, MessageSearchHit) {
  expect_encoded<MessageSearchHit>({
      {{"s", "T", "m", "user", "…a b…", "c"},
       R"({"createdAt":"c","messageId":"m","role":"user","sessionId":"s","sessionTitle":"T","snippet":"…a b…"})"},
  });
}

TEST(SideDataRecords, SessionSearchPage) {
  SessionSummary session;
  session.id = "s";
  session.title = "T";
  session.mode = "agent";
  session.updatedAt = "u";
  session.createdAt = "c";
  // Spelled out in full and spliced into the page texts below, so it has to match the encoding of
  // session, defaults included.
  const std::string summary =
      R"({"createdAt":"c","id":"s","messageCount":0,"mode":"agent","modelId":null,"permissionMode":"inherit",)"
      R"("projectPath":null,"providerId":null,"scheduledRun":false,"sideChat":false,"thinkingLevel":"off",)"
      R"("title":"T","updatedAt":"u"})";
  // The count of 3 belongs to the match. The session inside it keeps its own messageCount of 0,
  // and both are written.
  SessionMatch by_title{session, std::nullopt, true, 3, {}};
  SessionMatch by_message{session, "proj", false, 3, {{"m", "assistant", "c", "x"}}};
  // An empty page still has both members, with hits as [] and nextOffset as null. An offset of 30
  // is written as a plain number.
  expect_encoded<SessionSearchPage>({
      {{}, R"({"hits":[],"nextOffset":null})"},
      {{{by_title}, 30},
       R"({"hits":[{"matches":[],"messageCount":3,"metadataMatch":true,"projectName":null,"session":)" + summary +
           R"(}],"nextOffset":30})"},
      {{{by_message}, std::nullopt},
       R"({"hits":[{"matches":[{"createdAt":"c","messageId":"m","role":"assistant","snippet":"x"}],)"
       R"("messageCount":3,"metadataMatch":false,"projectName":"proj","session":)" +
           summary + R"(}],"nextOffset":null})"},
  });
}

TEST(SideDataRecords, SearchContext) {
  SearchContext edge;
  // The first message has no tool name, and toolName is left out for it, although the absent match
  // ids of the context are written as null. The content {} is a string and stays quoted in the
  // text.
  edge.messages = {{"m1", "user", "c", std::nullopt, "hi"}, {"m2", "tool", "d", "Read", "{}"}};
  // Only the later side is set, so hasMoreBefore stays false and previousMatchId null, which shows
  // that the two directions are written independently.
  edge.has_more_after = true;
  edge.next_match_id = "m9";
  expect_encoded<SearchContext>({
      {{}, R"({"hasMoreAfter":false,"hasMoreBefore":false,"messages":[],"nextMatchId":null,"previousMatchId":null})"},
      {edge,
       R"({"hasMoreAfter":true,"hasMoreBefore":false,"messages":[{"content":"hi","createdAt":"c","id":"m1",)"
       R"("role":"user"},{"content":"{}","createdAt":"d","id":"m2","role":"tool","toolName":"Read"}],)"
       R"("nextMatchId":"m9","previousMatchId":null})"},
  });
}

}  // namespace
}  // namespace host::records

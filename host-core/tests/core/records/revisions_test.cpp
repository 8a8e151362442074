// The revision records, the saved in-flight reply and the title context as the shell gets them.
#include <gtest/gtest.h>

#include "core/records/json_writer.hpp"
#include "core/records/revisions.hpp"
#include "core/records/session_replies.hpp"

namespace host::records {
namespace {

// Compares the text written for revision records, a saved in-flight reply and a title context with
// expected literals. Each case goes through encode() and then to_json_text(); nothing is decoded
// here. Members come out in name order whatever the order of the fields, so the literals must be
// spelled that way.
template <typename T>
void expect_encoded(const std::vector<std::pair<T, std::string>>& cases) {
  for (const auto& [record, text] : cases) EXPECT_EQ(to_json_text(encode(record)), text);
}

UiMessage message() {
  UiMessage m;
  m.id = "m1";
  m.role = "user";
  m.content = "hi";
  m.createdAt = "t";
  return m;
}

// Made by the encoder itself, so the cases that embed it check how a message is nested, not the
// form of the message.
const std::string kMessage = to_json_text(encode(message()));

TEST(RevisionRecords, InfoAndState) {
  expect_encoded<RevisionInfo>({
      {{2, true, "c", 5}, R"({"createdAt":"c","isActive":true,"messageCount":5,"revisionIndex":2})"},
  });
  expect_encoded<RevisionState>({
      {{"r", 3, 1, false, message()},
       R"({"activeRevision":1,"archived":false,"revisionCount":3,"root":)" + kMessage + R"(,"rootUserId":"r"})"},
  });
}

TEST(RevisionRecords, ResultWritesNullForWhatIsAbsent) {
  // A default result already has ok true, and its empty turn and revision are written as null, not
  // left out.
  expect_encoded<RevisionResult>({
      {{}, R"({"abortedTurnId":null,"discardedCount":0,"keptCount":0,"ok":true,"revision":null})"},
      {{true, 2, 3, "t", RevisionRootSummary{"r", 2, 2}},
       R"({"abortedTurnId":"t","discardedCount":3,"keptCount":2,"ok":true,)"
       R"("revision":{"activeRevision":2,"revisionCount":2,"rootUserId":"r"}})"},
  });
}

TEST(SessionReplyRecords, InflightAndTitleContext) {
  // An absent turnId is left out here, unlike abortedTurnId in a revision result, which is written
  // as null.
  expect_encoded<InflightMessage>({
      {{std::nullopt, "s", message()}, R"({"message":)" + kMessage + R"(,"savedAt":"s"})"},
      {{"t", "s", message()}, R"({"message":)" + kMessage + R"(,"savedAt":"s","turnId":"t"})"},
  });
  expect_encoded<TitleContext>({
      {{"s", "New task", "p", std::nullopt, std::nullopt},
       R"({"expectedTitle":"New task","sessionId":"s","userPrompt":"p"})"},
      {{"s", "New task", "p", "a", "prov/m"},
       R"({"assistantReply":"a","expectedTitle":"New task","modelKey":"prov/m","sessionId":"s","userPrompt":"p"})"},
  });
}

}  // namespace
}  // namespace host::records

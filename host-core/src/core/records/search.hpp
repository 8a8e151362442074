/*
 * Pairs plain structs with RecordTraits tables that bind each JSON member name to a C++ field, so
 * the record codec can work from a table instead of code written per type. The structs nest in two
 * trees: a page holds sessions, each with its summary and matching messages, and a context window
 * holds its messages; the full-text hit stands alone. No state is shared and the structs validate
 * nothing. An empty optional reaches the shell as null where the table says nullable, and as a
 * missing member where it says optional.
 */
#pragma once
// Search answers as the shell gets them: message search hits, session search pages and the
// window of messages around a found message.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/sessions.hpp"

namespace host::records {

// One row of the full-text message search.
struct MessageSearchHit {
  std::string sessionId;
  std::string sessionTitle;
  std::string messageId;
  std::string role;
  std::string snippet;
  // Time is kept as text, so equality compares characters: two spellings of the same moment count
  // as different.
  std::string createdAt;
  friend bool operator==(const MessageSearchHit&, const MessageSearchHit&) = default;
};

// The string is the name in the JSON and the pointer is the field behind it. Renaming a field only
// touches the pointer, while changing the string changes what the shell reads.
template <>
struct RecordTraits<MessageSearchHit> {
  using R = MessageSearchHit;
  static constexpr std::string_view name = "MessageSearchHit";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::sessionId), required("sessionTitle", &R::sessionTitle),
      required("messageId", &R::messageId), required("role", &R::role),
      required("snippet", &R::snippet),     required("createdAt", &R::createdAt),
  };
};

// A message of a session search hit that contains the text.
struct MessageMatch {
  std::string message_id;
  std::string role;
  std::string created_at;
  std::string snippet;
  friend bool operator==(const MessageMatch&, const MessageMatch&) = default;
};

// The fields here are snake_case but the JSON is camelCase, so message_id travels as "messageId";
// the table is the one place that joins the two.
template <>
struct RecordTraits<MessageMatch> {
  using R = MessageMatch;
  static constexpr std::string_view name = "MessageMatch";
  static inline const auto fields = std::tuple{
      required("messageId", &R::message_id),
      required("role", &R::role),
      required("createdAt", &R::created_at),
      required("snippet", &R::snippet),
  };
};

// One session of a session search page.
struct SessionMatch {
  SessionSummary session;
  std::optional<std::string> project_name;
  // Held apart from matches: the record can carry true with an empty list or false with a filled
  // one, and no check relates them.
  bool metadata_match = false;
  // Set on its own, not derived from matches.size(); a value of 40 beside two matches is a valid
  // record.
  std::int64_t message_count = 0;
  std::vector<MessageMatch> matches;
  friend bool operator==(const SessionMatch&, const SessionMatch&) = default;
};

template <>
struct RecordTraits<SessionMatch> {
  using R = SessionMatch;
  static constexpr std::string_view name = "SessionMatch";
  static inline const auto fields = std::tuple{
      required("session", &R::session),
      nullable("projectName", &R::project_name),
      required("metadataMatch", &R::metadata_match),
      required("messageCount", &R::message_count),
      required("matches", &R::matches),
  };
};

struct SessionSearchPage {
  std::vector<SessionMatch> hits;
  // An optional rather than a marker number, so offset 0 stays distinct from no offset, which is
  // written as null.
  std::optional<std::int64_t> next_offset;
  friend bool operator==(const SessionSearchPage&, const SessionSearchPage&) = default;
};

template <>
struct RecordTraits<SessionSearchPage> {
  using R = SessionSearchPage;
  static constexpr std::string_view name = "SessionSearchPage";
  static inline const auto fields = std::tuple{
      required("hits", &R::hits),
      nullable("nextOffset", &R::next_offset),
  };
};

// One message of the window around a found message.
struct ContextMessage {
  std::string id;
  std::string role;
  std::string created_at;
  std::optional<std::string> tool_name;
  std::string content;
  friend bool operator==(const ContextMessage&, const ContextMessage&) = default;
};

// toolName is optional, not nullable: a message without a tool name leaves the member out instead
// of sending null.
template <>
struct RecordTraits<ContextMessage> {
  using R = ContextMessage;
  static constexpr std::string_view name = "ContextMessage";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("role", &R::role),
      required("createdAt", &R::created_at),
      optional("toolName", &R::tool_name),
      required("content", &R::content),
  };
};

struct SearchContext {
  std::vector<ContextMessage> messages;
  bool has_more_before = false;
  bool has_more_after = false;
  std::optional<std::string> previous_match_id;
  std::optional<std::string> next_match_id;
  friend bool operator==(const SearchContext&, const SearchContext&) = default;
};

// Both match ids are nullable, so the two members stay in the answer even when there is no
// neighbouring match, and a client can read them without testing for presence.
template <>
struct RecordTraits<SearchContext> {
  using R = SearchContext;
  static constexpr std::string_view name = "SearchContext";
  static inline const auto fields = std::tuple{
      required("messages", &R::messages),
      required("hasMoreBefore", &R::has_more_before),
      required("hasMoreAfter", &R::has_more_after),
      nullable("previousMatchId", &R::previous_match_id),
      nullable("nextMatchId", &R::next_match_id),
  };
};

}  // namespace host::records

/*
 * Wraps the results of session requests in small named records, each with a RecordTraits table
 * that gives the JSON members of the answer. Sessions, messages, revisions and replies are held as
 * ready-made Json, so their inner shape is settled by whoever fills the record and not by these
 * tables. The remaining members are flags, a turn id and a count. The records share no state and
 * depend on no call order; the choice of nullable or optional in a table decides how an absent
 * payload looks to the caller.
 */
#pragma once
// The answers of the session requests: list, get, create and configure, turns, and the history
// requests (fork, import, revisions, in-flight replies, usage and compactions).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/ok_answer.hpp"

namespace host::records {

// A session view (a message page, or a summary, with the remote workspace added); null when
// there is no such session.
struct SessionAnswer {
  // An empty optional and an optional holding a Json null are different values to operator==,
  // although both stand for null on the wire. Use nullopt for a missing session so that
  // comparisons hold.
  std::optional<Json> session;
  friend bool operator==(const SessionAnswer&, const SessionAnswer&) = default;
};

// With no sessions the list is simply empty; there is no separate state for absence, unlike the
// single-session answer.
struct SessionListAnswer {
  std::vector<Json> sessions;
  friend bool operator==(const SessionListAnswer&, const SessionListAnswer&) = default;
};

struct TurnStartAnswer {
  std::string turnId;
  friend bool operator==(const TurnStartAnswer&, const TurnStartAnswer&) = default;
};

// Whether the turn ended now, its attention item and the reply recovered from its checkpoint.
struct TurnEndAnswer {
  // Starts as false, unlike the ok of the other answers here, so a default-built answer reports
  // that no turn was ended until the handler says otherwise.
  bool ok = false;
  std::optional<Json> notification;
  std::optional<Json> recovered;
  friend bool operator==(const TurnEndAnswer&, const TurnEndAnswer&) = default;
};

// The two outcome flags both start false and are independent: nothing here stops both from being
// set or both from staying false, so the code that fills the record must choose. A skipped import
// can still carry ok = true.
struct SessionImportAnswer {
  bool ok = true;
  bool imported = false;
  bool skipped = false;
  friend bool operator==(const SessionImportAnswer&, const SessionImportAnswer&) = default;
};

// The payload is a plain Json, not an optional, so this answer has no built-in way to say that
// there is no revision; a default-built one holds a Json null.
struct RevisionAnswer {
  Json revision;
  friend bool operator==(const RevisionAnswer&, const RevisionAnswer&) = default;
};

struct RevisionsAnswer {
  std::vector<Json> revisions;
  friend bool operator==(const RevisionsAnswer&, const RevisionsAnswer&) = default;
};

// The reconciled revision state, or null when there was nothing to save.
struct SavedRevisionAnswer {
  std::optional<Json> saved;
  friend bool operator==(const SavedRevisionAnswer&, const SavedRevisionAnswer&) = default;
};

struct MessagesAnswer {
  std::vector<Json> messages;
  friend bool operator==(const MessagesAnswer&, const MessagesAnswer&) = default;
};

// ok and saved answer different questions: the default pair, true and false, describes a request
// that went through without saving a checkpoint.
struct InflightSavedAnswer {
  bool ok = true;
  bool saved = false;
  friend bool operator==(const InflightSavedAnswer&, const InflightSavedAnswer&) = default;
};

// The checkpointed reply of the session, or null.
struct InflightAnswer {
  std::optional<Json> inflight;
  friend bool operator==(const InflightAnswer&, const InflightAnswer&) = default;
};

struct RecoveredAnswer {
  bool ok = true;
  // Unsigned, so there is no negative value to signal failure; zero means that nothing was
  // recovered.
  std::uint64_t count = 0;
  friend bool operator==(const RecoveredAnswer&, const RecoveredAnswer&) = default;
};

// nullable keeps the member in place: a missing session gives {"session": null} and not an empty
// object, so the caller can always look it up.
template <>
struct RecordTraits<SessionAnswer> {
  using R = SessionAnswer;
  static constexpr std::string_view name = "SessionAnswer";
  static inline const auto fields = std::tuple{
      nullable("session", &R::session),
  };
};

template <>
struct RecordTraits<SessionListAnswer> {
  using R = SessionListAnswer;
  static constexpr std::string_view name = "SessionListAnswer";
  static inline const auto fields = std::tuple{
      required("sessions", &R::sessions),
  };
};

template <>
struct RecordTraits<TurnStartAnswer> {
  using R = TurnStartAnswer;
  static constexpr std::string_view name = "TurnStartAnswer";
  static inline const auto fields = std::tuple{
      required("turnId", &R::turnId),
  };
};

// Both payloads are optional and drop out when empty, so a turn end with neither is just {"ok":
// true} or {"ok": false}. Switching them to nullable would add null members to the answer.
template <>
struct RecordTraits<TurnEndAnswer> {
  using R = TurnEndAnswer;
  static constexpr std::string_view name = "TurnEndAnswer";
  static inline const auto fields = std::tuple{
      required("ok", &R::ok),
      optional("notification", &R::notification),
      optional("recovered", &R::recovered),
  };
};

template <>
struct RecordTraits<SessionImportAnswer> {
  using R = SessionImportAnswer;
  static constexpr std::string_view name = "SessionImportAnswer";
  static inline const auto fields = std::tuple{
      required("ok", &R::ok),
      required("imported", &R::imported),
      required("skipped", &R::skipped),
  };
};

template <>
struct RecordTraits<RevisionAnswer> {
  using R = RevisionAnswer;
  static constexpr std::string_view name = "RevisionAnswer";
  static inline const auto fields = std::tuple{
      required("revision", &R::revision),
  };
};

template <>
struct RecordTraits<RevisionsAnswer> {
  using R = RevisionsAnswer;
  static constexpr std::string_view name = "RevisionsAnswer";
  static inline const auto fields = std::tuple{
      required("revisions", &R::revisions),
  };
};

// As with the session lookup, an empty result is an explicit null, which tells the caller that the
// request ran but had nothing to save.
template <>
struct RecordTraits<SavedRevisionAnswer> {
  using R = SavedRevisionAnswer;
  static constexpr std::string_view name = "SavedRevisionAnswer";
  static inline const auto fields = std::tuple{
      nullable("saved", &R::saved),
  };
};

template <>
struct RecordTraits<MessagesAnswer> {
  using R = MessagesAnswer;
  static constexpr std::string_view name = "MessagesAnswer";
  static inline const auto fields = std::tuple{
      required("messages", &R::messages),
  };
};

template <>
struct RecordTraits<InflightSavedAnswer> {
  using R = InflightSavedAnswer;
  static constexpr std::string_view name = "InflightSavedAnswer";
  static inline const auto fields = std::tuple{
      required("ok", &R::ok),
      required("saved", &R::saved),
  };
};

// The member is written even when no reply is checkpointed, giving {"inflight": null}.
template <>
struct RecordTraits<InflightAnswer> {
  using R = InflightAnswer;
  static constexpr std::string_view name = "InflightAnswer";
  static inline const auto fields = std::tuple{
      nullable("inflight", &R::inflight),
  };
};

template <>
struct RecordTraits<RecoveredAnswer> {
  using R = RecoveredAnswer;
  static constexpr std::string_view name = "RecoveredAnswer";
  static inline const auto fields = std::tuple{
      required("ok", &R::ok),
      required("count", &R::count),
  };
};

}  // namespace host::records

/*
 * Defines two independent records, each with the RecordTraits table that names its JSON members:
 * one wraps a UiMessage with its save time, the other gathers the texts for a title. Their
 * optional members are left out when empty.
 */
#pragma once
// A reply saved while it streamed, and the context a title is generated from, as the shell
// gets them.
#include <optional>
#include <string>

#include "core/records/codec.hpp"
#include "core/records/messages.hpp"

namespace host::records {

struct InflightMessage {
  // A reply can be saved without a turn id; nullopt is distinct from an id that is present but
  // empty.
  std::optional<std::string> turnId;
  std::string savedAt;
  // Held by value and encoded through its own record, so changes to UiMessage change this answer
  // too.
  UiMessage message;
  friend bool operator==(const InflightMessage&, const InflightMessage&) = default;
};

template <>
struct RecordTraits<InflightMessage> {
  using R = InflightMessage;
  static constexpr std::string_view name = "InflightMessage";
  static inline const auto fields = std::tuple{
      optional("turnId", &R::turnId),
      required("savedAt", &R::savedAt),
      required("message", &R::message),
  };
};

struct TitleContext {
  std::string sessionId;
  std::string expectedTitle;
  std::string userPrompt;
  // May be absent, so a title has to be possible from the user prompt alone; the prompt itself is
  // required.
  std::optional<std::string> assistantReply;
  std::optional<std::string> modelKey;
  friend bool operator==(const TitleContext&, const TitleContext&) = default;
};

// modelKey is omitted when unset, not sent as null, so a reader must test for the member's
// presence.
template <>
struct RecordTraits<TitleContext> {
  using R = TitleContext;
  static constexpr std::string_view name = "TitleContext";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::sessionId),
      required("expectedTitle", &R::expectedTitle),
      required("userPrompt", &R::userPrompt),
      optional("assistantReply", &R::assistantReply),
      optional("modelKey", &R::modelKey),
  };
};

}  // namespace host::records

#pragma once
// The enabled-state and group files of the agent capabilities, and the state keys
// used as their member names.
#include <map>
#include <optional>
#include <string>

#include "core/records/codec.hpp"

namespace host::records {

// One enabled-state file: state key text -> enabled flag.
struct StateFile {
  std::map<std::string, bool> values;
  friend bool operator==(const StateFile&, const StateFile&) = default;
};

template <>
struct RecordTraits<StateFile> {
  static constexpr std::string_view name = "StateFile";
  static inline const auto fields = std::tuple{
      defaulted("values", &StateFile::values, std::map<std::string, bool>{}),
  };
};

// The group file: state key text -> group name.
struct GroupStateFile {
  std::map<std::string, std::string> values;
  friend bool operator==(const GroupStateFile&, const GroupStateFile&) = default;
};

template <>
struct RecordTraits<GroupStateFile> {
  static constexpr std::string_view name = "GroupStateFile";
  static inline const auto fields = std::tuple{
      defaulted("values", &GroupStateFile::values, std::map<std::string, std::string>{}),
  };
};

// A state key read leniently (clean-up of entries).
struct StateKey {
  std::string kind;
  std::string level;
  std::string id;
  std::optional<std::string> project_path;
  friend bool operator==(const StateKey&, const StateKey&) = default;
};

template <>
struct RecordTraits<StateKey> {
  static constexpr std::string_view name = "StateKey";
  static inline const auto fields = std::tuple{
      required("kind", &StateKey::kind),
      required("level", &StateKey::level),
      required("id", &StateKey::id),
      optional("project_path", &StateKey::project_path, may_end),
  };
};

// The same key read strictly (data relocation keeps keys it cannot read unchanged).
struct CapabilityIdentity {
  std::string kind;
  std::string level;
  std::string id;
  std::optional<std::string> project_path;
  friend bool operator==(const CapabilityIdentity&, const CapabilityIdentity&) = default;
};

template <>
struct RecordTraits<CapabilityIdentity> {
  static constexpr std::string_view name = "CapabilityIdentity";
  static constexpr bool strict = true;
  static inline const auto fields = std::tuple{
      required("kind", &CapabilityIdentity::kind),
      required("level", &CapabilityIdentity::level),
      required("id", &CapabilityIdentity::id),
      optional("project_path", &CapabilityIdentity::project_path, may_end),
  };
};

inline FromValue<StateFile> parse_state_file(std::string_view text) { return decode_text<StateFile>(text); }
inline FromValue<GroupStateFile> parse_group_state_file(std::string_view text) {
  return decode_text<GroupStateFile>(text);
}
inline FromValue<StateKey> parse_state_key(std::string_view text) { return decode_text<StateKey>(text); }
inline FromValue<CapabilityIdentity> parse_capability_identity(std::string_view text) {
  return decode_text<CapabilityIdentity>(text);
}

}  // namespace host::records

#pragma once
// The unit enumerations of the records and the activation scope of a capability.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/codec.hpp"

namespace host::records {

enum class ActivationMode { global, projects };
enum class SuggestionAction { create, update };
enum class SyncMode { sync, backup };
enum class ProjectCategory { local, remote, organization };
enum class Placement { before, after };

template <>
struct EnumTraits<ActivationMode> {
  static constexpr std::array<std::string_view, 2> names{"global", "projects"};
};
template <>
struct EnumTraits<SuggestionAction> {
  static constexpr std::array<std::string_view, 2> names{"create", "update"};
};
template <>
struct EnumTraits<SyncMode> {
  static constexpr std::array<std::string_view, 2> names{"sync", "backup"};
};
template <>
struct EnumTraits<ProjectCategory> {
  static constexpr std::array<std::string_view, 3> names{"local", "remote", "organization"};
};
template <>
struct EnumTraits<Placement> {
  static constexpr std::array<std::string_view, 2> names{"before", "after"};
};

// The variant's own text ("global", "organization", ...).
template <Enumeration E>
std::string_view variant_name(E value) {
  return EnumTraits<E>::names[static_cast<std::size_t>(value)];
}

// Where a capability or plug-in is active. The two members are not related here.
struct ActivationScope {
  ActivationMode mode = ActivationMode::global;
  std::vector<std::string> projects;
  friend bool operator==(const ActivationScope&, const ActivationScope&) = default;
};

template <>
struct RecordTraits<ActivationScope> {
  static constexpr std::string_view name = "ActivationScope";
  static inline const auto fields = std::tuple{
      required("mode", &ActivationScope::mode),
      defaulted("projects", &ActivationScope::projects, std::vector<std::string>{}),
  };
};

}  // namespace host::records

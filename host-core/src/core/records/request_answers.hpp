#pragma once
// Small answers that several request families share: a flag, or one stored value under its name.
#include <vector>

#include "core/records/codec.hpp"

namespace host::records {

struct UpdatedAnswer {
  bool updated = false;
};

struct RemovedAnswer {
  bool removed = false;
};

// A project's or a project group's memory, as its store shapes it.
struct MemoryAnswer {
  Json memory;
};

// One project group, as its store shapes it.
struct GroupAnswer {
  Json group;
};

// A side chat, or null when there is none.
struct ItemAnswer {
  Json item;
};

struct ItemsAnswer {
  std::vector<Json> items;
};

template <>
struct RecordTraits<UpdatedAnswer> {
  using R = UpdatedAnswer;
  static constexpr std::string_view name = "UpdatedAnswer";
  static inline const auto fields = std::tuple{required("updated", &R::updated)};
};

template <>
struct RecordTraits<RemovedAnswer> {
  using R = RemovedAnswer;
  static constexpr std::string_view name = "RemovedAnswer";
  static inline const auto fields = std::tuple{required("removed", &R::removed)};
};

template <>
struct RecordTraits<MemoryAnswer> {
  using R = MemoryAnswer;
  static constexpr std::string_view name = "MemoryAnswer";
  static inline const auto fields = std::tuple{required("memory", &R::memory)};
};

template <>
struct RecordTraits<GroupAnswer> {
  using R = GroupAnswer;
  static constexpr std::string_view name = "GroupAnswer";
  static inline const auto fields = std::tuple{required("group", &R::group)};
};

template <>
struct RecordTraits<ItemAnswer> {
  using R = ItemAnswer;
  static constexpr std::string_view name = "ItemAnswer";
  static inline const auto fields = std::tuple{required("item", &R::item)};
};

template <>
struct RecordTraits<ItemsAnswer> {
  using R = ItemsAnswer;
  static constexpr std::string_view name = "ItemsAnswer";
  static inline const auto fields = std::tuple{required("items", &R::items)};
};

}  // namespace host::records

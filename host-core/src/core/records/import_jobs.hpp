/*
 * Holds the outgoing shape of an import job and of one of its items, each a plain struct paired
 * with a RecordTraits table that gives the JSON name of each member. The record templates read
 * those tables to write the text, so a member missing from its table is not written.
 */
#pragma once
// An import job and its items as the import requests answer them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"

namespace host::records {

struct ImportJobItemView {
  std::string key;
  std::string unit;
  std::string title;  // the display name, else the key
  std::string status;
  std::optional<std::string> errorCode;
  std::optional<std::string> errorMessage;
};

// `items` is written only by the single-job answer.
struct ImportJobView {
  std::string id;
  std::string sourceId;
  std::string status;
  std::string phase;
  std::string conflictPolicy;
  // Free-form JSON, passed through without a shape imposed here.
  Json selection;
  // The four counts are independent here; nothing checks that done, skipped and failed add up to
  // the total.
  std::int64_t totalItems = 0;
  std::int64_t doneItems = 0;
  std::int64_t skippedItems = 0;
  std::int64_t failedItems = 0;
  std::string createdAt;
  std::optional<std::string> finishedAt;
  std::optional<std::string> errorCode;
  std::optional<std::string> errorMessage;
  // Held as ready JSON, so the compiler does not tie its elements to ImportJobItemView.
  std::optional<Json> items;
};

template <>
struct RecordTraits<ImportJobItemView> {
  using R = ImportJobItemView;
  static constexpr std::string_view name = "ImportJobItemView";
  static inline const auto fields = std::tuple{
      required("key", &R::key),
      required("unit", &R::unit),
      required("title", &R::title),
      required("status", &R::status),
      optional("errorCode", &R::errorCode),
      optional("errorMessage", &R::errorMessage),
  };
};

template <>
struct RecordTraits<ImportJobView> {
  using R = ImportJobView;
  static constexpr std::string_view name = "ImportJobView";
  // append_direct_record follows this order, while append_encoded_record sorts by name; reordering
  // the entries therefore changes direct text.
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("sourceId", &R::sourceId),
      required("status", &R::status),
      required("phase", &R::phase),
      required("conflictPolicy", &R::conflictPolicy),
      required("selection", &R::selection),
      required("totalItems", &R::totalItems),
      required("doneItems", &R::doneItems),
      required("skippedItems", &R::skippedItems),
      required("failedItems", &R::failedItems),
      required("createdAt", &R::createdAt),
      optional("finishedAt", &R::finishedAt),
      optional("errorCode", &R::errorCode),
      optional("errorMessage", &R::errorMessage),
      optional("items", &R::items),
  };
};

}  // namespace host::records

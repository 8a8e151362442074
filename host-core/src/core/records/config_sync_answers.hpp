/*
 * Supplies records whose constant parts are preset by member initializers, so a caller fills in
 * just the progress figures and the field tables give the JSON form.
 */
#pragma once
// Fixed answers of the configSync.* requests, and the progress notice of a run.
#include <cstdint>
#include <string>

#include "core/records/codec.hpp"

namespace host::records {

// configSync.test once the bucket proved its conditional writes.
struct ConnectionTestAnswer {
  // A default-constructed answer already reports success, so build it only after the checks have
  // passed; it has no member for a failure reason.
  bool ok = true;
  bool conditional_writes = true;
  friend bool operator==(const ConnectionTestAnswer&, const ConnectionTestAnswer&) = default;
};

template <>
struct RecordTraits<ConnectionTestAnswer> {
  using R = ConnectionTestAnswer;
  static constexpr std::string_view name = "ConnectionTestAnswer";
  static inline const auto fields = std::tuple{
      required("ok", &R::ok),
      required("conditionalWrites", &R::conditional_writes),
  };
};

// The params of "configSync.progress".
struct SyncProgressParams {
  std::string phase;
  // Item and byte counts advance separately. The totals start at 0, so a reader must test them
  // before dividing: done 3 of total 12 is 25 percent, but total 0 has no percentage.
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  friend bool operator==(const SyncProgressParams&, const SyncProgressParams&) = default;
};

// The envelope is a JSON-RPC 2.0 notification: it has no id member, so the receiver sends no
// response.
struct SyncProgressNotice {
  std::string jsonrpc = "2.0";
  std::string method = "configSync.progress";
  SyncProgressParams params;
  friend bool operator==(const SyncProgressNotice&, const SyncProgressNotice&) = default;
};

template <>
struct RecordTraits<SyncProgressParams> {
  using R = SyncProgressParams;
  static constexpr std::string_view name = "SyncProgressParams";
  static inline const auto fields = std::tuple{
      required("phase", &R::phase),
      required("done", &R::done),
      required("total", &R::total),
      required("bytesDone", &R::bytes_done),
      required("bytesTotal", &R::bytes_total),
  };
};

template <>
struct RecordTraits<SyncProgressNotice> {
  using R = SyncProgressNotice;
  static constexpr std::string_view name = "SyncProgressNotice";
  static inline const auto fields = std::tuple{
      required("jsonrpc", &R::jsonrpc),
      required("method", &R::method),
      required("params", &R::params),
  };
};

}  // namespace host::records

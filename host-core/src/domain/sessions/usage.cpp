/*
 * Merges a usage report into a turn's stored document, operation by operation, and writes the
 * result back to the turn's row. record_turn_usage checks the report, reads the stored text and
 * hands both to merge_operation_usage, which splits each document into operations, keeps one entry
 * per operationId and sums the counts and costs afresh from the surviving entries. Tokens that a
 * document's top level names beyond its operations are carried along as a residual, and they make
 * the cost unknown. The slot tables tie JSON names to struct members, and the record traits must
 * stand before the encode call that uses them.
 */
#include "domain/sessions/usage.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "core/records/codec.hpp"
#include "core/records/json_reader.hpp"
#include "core/records/json_writer.hpp"

namespace host::sessions::usage {
namespace {

using Json = nlohmann::json;
using i64 = std::int64_t;

// The counts check_report looks at. kCountSlots and the MergedUsage traits repeat the same names,
// so a new count has to be added in all three places.
constexpr std::array<const char*, 6> kCounts = {"inputTokens",     "outputTokens",    "cacheReadTokens",
                                                "cacheWriteTokens", "reasoningTokens", "totalTokens"};
// The parts a cost must hold, each a number, before has_known_cost accepts it.
constexpr std::array<const char*, 5> kCostParts = {"input", "output", "cacheRead", "cacheWrite", "total"};

// Only integers above 0 count.
i64 count_of(const Json& v, const char* name) {
  if (!v.is_object()) return 0;
  auto it = v.find(name);
  if (it == v.end()) return 0;
  // The unsigned case comes first because is_number_integer is true for unsigned values too, and
  // reading one above the signed maximum as i64 would wrap to a negative number. Such a value
  // counts as 0.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<i64>::max()) ? 0 : static_cast<i64>(u);
  }
  if (it->is_number_integer()) return std::max<i64>(it->get<i64>(), 0);
  return 0;
}

// Addition that stops at the ends of the range. It can overflow only when both operands have the
// same sign, so the sign of b tells which end was passed: the maximum plus 1 stays the maximum.
i64 add_sat(i64 a, i64 b) {
  i64 out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<i64>::max() : std::numeric_limits<i64>::min();
  return out;
}

// Subtraction that stops at the ends of the range. Taking away a negative b moves upward, so here
// a negative b means the maximum was passed.
i64 sub_sat(i64 a, i64 b) {
  i64 out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<i64>::max() : std::numeric_limits<i64>::min();
  return out;
}

// The operations a document stands for: its own non-empty list, else the document itself when it
// names a string operationId, else an empty array.
Json operation_list(const Json& v) {
  if (!v.is_object()) return Json::array();
  if (auto ops = v.find("operations"); ops != v.end() && ops->is_array() && !ops->empty()) return *ops;
  if (auto id = v.find("operationId"); id != v.end() && id->is_string()) {
    Json one = v;
    // The document becomes an entry of a list, so it sheds the two members that describe a list.
    one.erase("operations");
    one.erase("aggregation");
    return Json::array({one});
  }
  return Json::array();
}

// A cost is known only when its five parts are finite numbers of at least 0. A missing costStatus
// does not rule it out, but the word "unknown" does, whatever numbers stand beside it.
bool has_known_cost(const Json& entry) {
  if (!entry.is_object()) return false;
  if (auto status = entry.find("costStatus"); status != entry.end() && status->is_string() && *status == "unknown")
    return false;
  auto cost = entry.find("cost");
  if (cost == entry.end() || !cost->is_object()) return false;
  for (const char* part : kCostParts) {
    auto v = cost->find(part);
    if (v == cost->end() || !v->is_number()) return false;
    const double d = v->get<double>();
    if (!std::isfinite(d) || d < 0) return false;
  }
  return true;
}

bool is_reported(const Json& entry) {
  auto status = entry.find("costStatus");
  return status != entry.end() && status->is_string() && *status == "reported";
}

// Whether the newer report of an operation takes the older one's place.
bool newer_wins(const Json& older, const Json& newer) {
  // The larger total wins: with 100 stored, a report of 120 replaces it and one of 80 is dropped,
  // so a late, smaller report cannot shrink an operation.
  const i64 a = count_of(older, "totalTokens");
  const i64 b = count_of(newer, "totalTokens");
  if (a != b) return b > a;
  // With equal totals the cost decides. An entry without a known cost gives way to any newer one;
  // one with a known cost gives way only to a cost that is both known and reported, so an estimate
  // does not displace it.
  if (!has_known_cost(older)) return true;
  return has_known_cost(newer) && is_reported(newer);
}

Status check_report(const Json& ops) {
  for (const auto& entry : ops) {
    // For an entry that is no object the iterator is only a placeholder; the first test below ends
    // the condition before it is read.
    auto id = entry.is_object() ? entry.find("operationId") : entry.end();
    if (!entry.is_object() || id == entry.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
      return fail("usage operationId required");
    for (const char* name : kCounts) {
      auto v = entry.find(name);
      // The cache and reasoning counts may be absent, the other three may not. A count that is
      // present must be valid even when it is optional, so null fails here.
      const bool optional = std::string_view(name) == "cacheReadTokens" || std::string_view(name) == "cacheWriteTokens" ||
                            std::string_view(name) == "reasoningTokens";
      if (v == entry.end() && optional) continue;
      // Fractions and strings fail as non-integers. Unsigned values are compared as unsigned,
      // since converting first could turn a too large one negative.
      const bool ok = v != entry.end() && v->is_number_integer() &&
                      (v->is_number_unsigned() ? v->get<std::uint64_t>() <= static_cast<std::uint64_t>(
                                                                                 std::numeric_limits<i64>::max())
                                               : v->get<i64>() >= 0);
      if (!ok) return fail("invalid usage token count");
    }
  }
  return {};
}

// The sum of every operation's counts and costs; a count is written once it is above 0, always
// for the three main ones, or when either side named it.
struct MergedCost {
  double input = 0;
  double output = 0;
  double cacheRead = 0;
  double cacheWrite = 0;
  double total = 0;
  friend bool operator==(const MergedCost&, const MergedCost&) = default;
};

// The merged document before encoding. A count stays empty when it is 0, optional and named by
// neither side; cost stays empty unless the cost of the whole turn is known.
struct MergedUsage {
  std::optional<i64> inputTokens;
  std::optional<i64> outputTokens;
  std::optional<i64> cacheReadTokens;
  std::optional<i64> cacheWriteTokens;
  std::optional<i64> reasoningTokens;
  std::optional<i64> totalTokens;
  std::optional<MergedCost> cost;
  std::string costStatus;
  std::string aggregation = "aggregate";
  Json operations;
};

// Pairs each JSON name with its member, so that one loop can read a count from the documents by
// name and store the sum in the typed field.
const std::array<std::pair<const char*, std::optional<i64> MergedUsage::*>, 6> kCountSlots = {{
    {"inputTokens", &MergedUsage::inputTokens},
    {"outputTokens", &MergedUsage::outputTokens},
    {"cacheReadTokens", &MergedUsage::cacheReadTokens},
    {"cacheWriteTokens", &MergedUsage::cacheWriteTokens},
    {"reasoningTokens", &MergedUsage::reasoningTokens},
    {"totalTokens", &MergedUsage::totalTokens},
}};

const std::array<std::pair<const char*, double MergedCost::*>, 5> kCostSlots = {{
    {"input", &MergedCost::input},
    {"output", &MergedCost::output},
    {"cacheRead", &MergedCost::cacheRead},
    {"cacheWrite", &MergedCost::cacheWrite},
    {"total", &MergedCost::total},
}};

}  // namespace
}  // namespace host::sessions::usage

namespace host::records {

// The specialization belongs to the records namespace, which is why the usage namespace is closed
// above and opened again below.
template <>
struct RecordTraits<sessions::usage::MergedCost> {
  using R = sessions::usage::MergedCost;
  static constexpr std::string_view name = "MergedCost";
  static inline const auto fields = std::tuple{
      required("input", &R::input),         required("output", &R::output), required("cacheRead", &R::cacheRead),
      required("cacheWrite", &R::cacheWrite), required("total", &R::total),
  };
};

template <>
struct RecordTraits<sessions::usage::MergedUsage> {
  using R = sessions::usage::MergedUsage;
  static constexpr std::string_view name = "MergedUsage";
  static inline const auto fields = std::tuple{
      optional("inputTokens", &R::inputTokens),
      optional("outputTokens", &R::outputTokens),
      optional("cacheReadTokens", &R::cacheReadTokens),
      optional("cacheWriteTokens", &R::cacheWriteTokens),
      optional("reasoningTokens", &R::reasoningTokens),
      optional("totalTokens", &R::totalTokens),
      optional("cost", &R::cost),
      required("costStatus", &R::costStatus),
      required("aggregation", &R::aggregation),
      required("operations", &R::operations),
  };
};

}  // namespace host::records

namespace host::sessions::usage {

Json merge_operation_usage(const std::optional<Json>& stored, const Json& report) {
  // The first report is stored as it came, without a summed cost or an added status.
  if (!stored) return report;
  const Json a = operation_list(*stored);
  const Json b = operation_list(report);
  // With no operations on either side there is nothing to match entries by, so the new report
  // replaces the stored document.
  if (a.empty() && b.empty()) return report;
  Json merged = Json::array();
  // Adds an entry or lets it compete with the one of the same id. Entries without a string id are
  // left out. Repeats inside one document meet here as well.
  auto take = [&](const Json& entry) {
    auto id = entry.is_object() ? entry.find("operationId") : entry.end();
    if (id == entry.end() || !id->is_string()) return;
    for (auto& existing : merged) {
      if (existing["operationId"] == *id) {
        if (newer_wins(existing, entry)) existing = entry;
        return;
      }
    }
    merged.push_back(entry);
  };
  // The stored entries go first, so that `existing` is the older side when newer_wins compares it
  // with an entry of the report.
  for (const auto& e : a) take(e);
  for (const auto& e : b) take(e);

  MergedUsage out;
  bool unattributed = false;
  for (const auto& [name, slot] : kCountSlots) {
    i64 sum_a = 0, sum_b = 0, sum_m = 0;
    for (const auto& e : a) sum_a = add_sat(sum_a, count_of(e, name));
    for (const auto& e : b) sum_b = add_sat(sum_b, count_of(e, name));
    for (const auto& e : merged) sum_m = add_sat(sum_m, count_of(e, name));
    // The residual is what a document names beyond its own operations. Stored 100 with operations
    // of 60 leaves 40, a report of 30 with one new operation of 30 leaves 0; the result is 40 plus
    // the merged 90, so 130. The larger residual is taken, not the sum, so a remainder both
    // documents carry is not counted twice.
    const i64 residual = std::max(sub_sat(count_of(*stored, name), sum_a), sub_sat(count_of(report, name), sum_b));
    // Tokens that belong to no operation have no price, so the cost can no longer be complete.
    if (residual > 0) unattributed = true;
    const i64 value = add_sat(residual > 0 ? residual : 0, sum_m);
    const std::string_view n(name);
    const bool always = n == "inputTokens" || n == "outputTokens" || n == "totalTokens";
    const bool named = (stored->is_object() && stored->contains(name)) || (report.is_object() && report.contains(name));
    if (value >= 1 || always || named) out.*slot = value;
  }

  bool known = !unattributed;
  for (const auto& e : merged) known = known && has_known_cost(e);
  MergedCost cost;
  if (known) {
    for (const auto& [part, slot] : kCostSlots) {
      double sum = 0;
      for (const auto& e : merged) {
        // Each entry passed has_known_cost, so both keys exist. That matters because operator[] on
        // a const json must not be given a missing key.
        const Json& v = e["cost"][part];
        if (v.is_number()) sum += v.get<double>();
      }
      // Finite parts can still add up to infinity; the cost is then withheld as a whole, including
      // parts already summed.
      if (!std::isfinite(sum)) known = false;
      cost.*slot = sum;
    }
  }
  if (known) {
    bool all_reported = true;
    for (const auto& e : merged) all_reported = all_reported && is_reported(e);
    out.cost = cost;
    // A single entry that is not reported makes the whole sum an estimate.
    out.costStatus = all_reported ? "reported" : "estimated";
  } else {
    out.costStatus = "unknown";
  }
  out.operations = std::move(merged);
  return records::encode(out);
}

Result<bool> record_turn_usage(db::DbConnection& db, std::string_view session_id, std::string_view turn_id,
                               const Json& report) {
  const Json ops = operation_list(report);
  if (ops.empty()) return fail("usage requires a physical operation identity");
  // The report is checked before the database is touched, so a bad one leaves the turn as it was.
  if (auto st = check_report(ops); !st) return std::unexpected(st.error());
  auto row = db.query_optional("SELECT usage_json FROM turns WHERE id = ?1 AND session_id = ?2",
                               [](const db::Row& r) { return r.opt_text(0); }, turn_id, session_id);
  if (!row) return std::unexpected(row.error());
  // The value is nested: the outer result tells whether the query worked, the next level whether
  // the row exists, the innermost whether its column holds text.
  if (!*row) return false;
  std::optional<Json> stored;
  if (**row) {
    auto parsed = records::parse_json(***row);
    // Stored text that does not parse stops the update, so it is not overwritten by the report
    // alone.
    if (!parsed) return fail(parsed.error());
    stored = std::move(*parsed);
  }
  const Json merged = merge_operation_usage(stored, report);
  // The two token columns repeat the document's sums. get_usage_history takes input and output
  // from the columns and the other counts from the document, so they have to be written together.
  auto done = db.execute(
      "UPDATE turns SET usage_json = ?1, input_tokens = ?2, output_tokens = ?3 WHERE id = ?4 AND session_id = ?5",
      records::to_json_text(merged), count_of(merged, "inputTokens"), count_of(merged, "outputTokens"), turn_id,
      session_id);
  if (!done) return std::unexpected(done.error());
  return true;
}

}  // namespace host::sessions::usage

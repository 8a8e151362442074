#pragma once
// What the method table tells a reader about a method: its params record as members and
// types, the records those members name, and the codes the decoding of its params can
// answer. Derived from the same field tables that decode the params, so the reference
// cannot drift from what a request is read with.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error/error_code.hpp"
#include "core/records/codec.hpp"
#include "rpc/transport/params_record.hpp"

namespace host::rpc {

struct FieldDoc {
  std::string name;
  std::string type;
  records::Presence presence = records::Presence::required;
};

struct RecordDoc {
  std::string name;
  std::vector<FieldDoc> fields;
};

struct ParamsDoc {
  enum class Form { none, raw, record };
  Form form = Form::none;
  ParamsMode mode = ParamsMode::lenient;
  std::string record;              // the params record's name, when it has one
  std::vector<FieldDoc> fields;    // the members of the params object
  std::vector<ErrorCode> codes;    // what a failed decoding answers, each once
};

// The records a reference names, each described once: by the name the reference gives it,
// and which name each record type got.
struct RecordDocs {
  std::map<std::string, RecordDoc> by_name;
  std::map<std::type_index, std::string> named;
};

// A method's params, described into `records` with every record they reach.
using DescribeParams = ParamsDoc (*)(RecordDocs& records);
// A method's result record, described into `records`; gives its name.
using DescribeResult = std::string (*)(RecordDocs& records);

namespace doc_detail {

template <typename T>
struct IsTristate : std::false_type {};
template <typename T>
struct IsTristate<records::Tristate<T>> : std::true_type {};
template <typename T>
struct IsBounded : std::false_type {};
template <std::size_t N>
struct IsBounded<BoundedText<N>> : std::true_type {
  static constexpr std::size_t max = N;
};

template <typename R>
concept NamedRecord = records::Record<R> && requires { records::RecordTraits<R>::name; };

inline void add_code(std::vector<ErrorCode>& codes, ErrorCode code) {
  for (ErrorCode c : codes)
    if (c == code) return;
  codes.push_back(code);
}

template <typename R>
std::string record_name();

template <typename R>
std::string describe_record(RecordDocs& records);

// The type of a member as a reader sees it in JSON; records it names go into `records`.
template <typename M>
std::string type_name(RecordDocs& records) {
  if constexpr (IsBounded<M>::value) {
    return "string, 1 to " + std::to_string(IsBounded<M>::max) + " bytes (else absent)";
  } else if constexpr (std::is_same_v<M, NonBlankText>) {
    return "string, not blank (else absent)";
  } else if constexpr (ParamMember<M>) {
    static_assert(requires { M::doc; }, "a member type of its own says in `doc` what it reads");
    return std::string(M::doc);
  } else if constexpr (std::is_same_v<M, SessionIdParam>) {
    return "session id (string)";
  } else if constexpr (std::is_same_v<M, TextItems>) {
    return "array of strings (other items dropped)";
  } else if constexpr (std::is_same_v<M, WholeParams>) {
    return "";
  } else if constexpr (detail::IsMemberOrParams<M>::value) {
    return type_name<decltype(M::value)>(records) + ", under this name or flat in the params";
  } else if constexpr (std::is_same_v<M, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<M, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<M, double>) {
    return "number";
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    return "integer";
  } else if constexpr (std::is_same_v<M, std::uint64_t> || std::is_same_v<M, records::Usize> ||
                       std::is_same_v<M, std::uint32_t> || std::is_same_v<M, std::uint8_t>) {
    return "integer >= 0";
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    return "any JSON value";
  } else if constexpr (detail::IsOptional<M>::value) {
    return type_name<typename M::value_type>(records);
  } else if constexpr (IsTristate<M>::value) {
    return type_name<typename decltype(M::value)::value_type>(records) + " or null";
  } else if constexpr (records::detail::IsVector<M>::value) {
    return "array of " + type_name<typename M::value_type>(records);
  } else if constexpr (records::detail::IsStringMap<M>::value) {
    return "object of " + type_name<typename M::mapped_type>(records);
  } else if constexpr (records::Enumeration<M>) {
    std::string out = "one of";
    const char* sep = " ";
    for (std::string_view n : records::EnumTraits<M>::names) {
      out += sep;
      out += '"';
      out += n;
      out += '"';
      sep = ", ";
    }
    return out;
  } else if constexpr (NamedRecord<M>) {
    return "`" + describe_record<M>(records) + "`";
  } else {
    return records::Codec<M>::expecting();
  }
}

template <typename M>
using Plain = std::remove_cvref_t<M>;

template <typename R>
std::string record_name() {
  return std::string(records::RecordTraits<R>::name);
}

template <typename R>
std::vector<FieldDoc> field_docs(RecordDocs& records) {
  std::vector<FieldDoc> out;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          using M = typename Plain<decltype(f)>::Member;
          if constexpr (!std::is_same_v<M, WholeParams>)
            out.push_back({std::string(f.name), type_name<Plain<M>>(records), f.presence});
        };
        (one(field), ...);
      },
      records::RecordTraits<R>::fields);
  return out;
}

inline bool same_fields(const std::vector<FieldDoc>& a, const std::vector<FieldDoc>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].type != b[i].type || a[i].presence != b[i].presence) return false;
  return true;
}

// The name the reference gives R: its record name, numbered when another record of the same
// name but other members came first.
template <typename R>
std::string describe_record(RecordDocs& records) {
  // Each record type is looked at once; a record that holds itself finds its own name here.
  const std::type_index type(typeid(R));
  if (auto it = records.named.find(type); it != records.named.end()) return it->second;
  const std::string base = record_name<R>();
  records.named[type] = base;
  auto fields = field_docs<R>(records);
  std::string name = base;
  for (int n = 2; records.by_name.contains(name) && !same_fields(records.by_name[name].fields, fields); ++n)
    name = base + " " + std::to_string(n);
  records.named[type] = name;
  records.by_name[name] = RecordDoc{name, std::move(fields)};
  return name;
}

// The codes a lenient read of one member can answer.
template <typename M>
void member_codes(std::vector<ErrorCode>& codes) {
  if constexpr (IsBounded<M>::value || std::is_same_v<M, NonBlankText>) {
    // anything else counts as absent
  } else if constexpr (ParamMember<M>) {
    // what its own reader refuses with, when it refuses anything
    if constexpr (requires { M::fails_with; })
      for (ErrorCode c : M::fails_with) add_code(codes, c);
  } else if constexpr (std::is_same_v<M, TextItems> ||
                       std::is_same_v<M, WholeParams> || std::is_same_v<M, std::string> ||
                       std::is_same_v<M, bool> || std::is_same_v<M, std::int64_t> ||
                       std::is_same_v<M, std::uint64_t> || std::is_same_v<M, nlohmann::json>) {
    // a value of another type counts as absent
  } else if constexpr (detail::IsOptional<M>::value) {
    member_codes<typename M::value_type>(codes);
  } else {
    // session ids, lists of texts, records: a value that does not read is refused
    add_code(codes, ErrorCode::invalid_params);
  }
}

template <typename P, ParamsMode Mode>
ParamsDoc describe_params(RecordDocs& records) {
  ParamsDoc out;
  out.mode = Mode;
  if constexpr (std::is_same_v<P, NoParams>) {
    out.form = ParamsDoc::Form::none;
  } else if constexpr (std::is_same_v<P, RawParams>) {
    out.form = ParamsDoc::Form::raw;
  } else if constexpr (detail::IsObjectParams<P>::value) {
    out = doc_detail::describe_params<decltype(P::members), Mode>(records);
  } else {
    out.form = ParamsDoc::Form::record;
    if constexpr (NamedRecord<P>) out.record = record_name<P>();
    out.fields = field_docs<P>(records);
    if constexpr (Mode == ParamsMode::strict) {
      add_code(out.codes, ErrorCode::invalid_params);
    } else {
      std::apply(
          [&](const auto&... field) {
            auto one = [&](const auto& f) {
              using M = typename Plain<decltype(f)>::Member;
              if (f.presence == records::Presence::required && !std::is_same_v<M, WholeParams>)
                add_code(out.codes, ErrorCode::invalid_params);  // "<name> required"
              member_codes<M>(out.codes);
            };
            (one(field), ...);
          },
          records::RecordTraits<P>::fields);
    }
  }
  return out;
}

template <typename R>
std::string describe_result(RecordDocs& records) {
  if constexpr (NamedRecord<R>) {
    return describe_record<R>(records);
  } else {
    return type_name<R>(records);
  }
}

}  // namespace doc_detail

template <typename P, ParamsMode Mode>
ParamsDoc describe_params(RecordDocs& records) {
  return doc_detail::describe_params<P, Mode>(records);
}

template <typename R>
std::string describe_result(RecordDocs& records) {
  return doc_detail::describe_result<R>(records);
}

}  // namespace host::rpc

#pragma once
// Request params decoded through the same field tables as every other record. Most arms
// read their params leniently: a member of the wrong type counts as absent (a required
// one answers "<name> required"); the arms whose params are a typed record decode it
// strictly and answer the decoder's message.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/utf8.hpp"
#include "core/error/error.hpp"
#include "core/records/codec.hpp"
#include "core/records/json_member.hpp"
#include "rpc/transport/errors.hpp"
#include "stores/transcripts/session_id.hpp"

namespace host::rpc {

enum class ParamsMode { lenient, strict };

// A method that reads no params.
struct NoParams {};
// A session id member: a non-empty text that breaks the session id rule is refused with the
// rule's own message before anything is looked up; an empty one passes (it names no session).
struct SessionIdParam {
  std::string value;
  const std::string& operator*() const { return value; }
  const std::string* operator->() const { return &value; }
};

// A list member whose non-text items are dropped; anything but an array counts as absent.
struct TextItems {
  std::vector<std::string> items;
};

// Params P read in the mode given, with whether they came as an object: for a method that
// answers a non-object its own way.
template <typename P>
struct ObjectParams {
  bool is_object = false;
  P members;
};

// A text member that counts as absent when it is empty or longer than Max bytes.
template <std::size_t Max>
struct BoundedText {
  std::string value;
  const std::string& operator*() const { return value; }
  static Result<std::optional<BoundedText>> from_param(const nlohmann::json& v, std::string_view) {
    if (!v.is_string()) return std::nullopt;
    const auto& text = v.get_ref<const std::string&>();
    if (text.empty() || text.size() > Max) return std::nullopt;
    return BoundedText{text};
  }
};

// A record read strictly from the member of its name when given, else from the params
// themselves (a request may send it nested or flat).
template <typename R>
struct MemberOrParams {
  R value;
};

// The params object itself, kept whole beside the members read from it (for a request that
// passes them on); its field's name is not looked up, and the value is moved in, not copied.
struct WholeParams {
  nlohmann::json value;
};

// A text member that counts as absent when it is blank (empty or white space only).
struct NonBlankText {
  std::string value;
  const std::string& operator*() const { return value; }
  const std::string* operator->() const { return &value; }
  static Result<std::optional<NonBlankText>> from_param(const nlohmann::json& v, std::string_view) {
    if (!v.is_string() || base::trim(v.get_ref<const std::string&>()).empty()) return std::nullopt;
    return NonBlankText{v.get<std::string>()};
  }
};

// A member type of its own reads through `static Result<std::optional<M>> from_param(value,
// name)`: nothing counts as absent, a failure is the answer.
template <typename M>
concept ParamMember = requires(const nlohmann::json& v, std::string_view name) {
  { M::from_param(v, name) } -> std::same_as<Result<std::optional<M>>>;
};

// A method (or route) that reads its params itself, as one value.
struct RawParams {
  nlohmann::json value;
};

// The member `name` of an object, or null when params is no object or lacks it.
using records::member;
// A JSON integer that fits a signed 64-bit value; anything else gives nothing.
std::optional<std::int64_t> json_as_i64(const nlohmann::json* value);

namespace detail {

enum class Read { taken, skipped };

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsMemberOrParams : std::false_type {};
template <typename R>
struct IsMemberOrParams<MemberOrParams<R>> : std::true_type {};

template <typename T>
struct IsObjectParams : std::false_type {};
template <typename T>
struct IsObjectParams<ObjectParams<T>> : std::true_type {};

// One member read leniently into `out`; a failure is a decode failure of the whole params.
template <typename M>
Result<Read> read_lenient(const nlohmann::json& v, M& out, std::string_view name) {
  if constexpr (ParamMember<M>) {
    auto read = M::from_param(v, name);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return Read::skipped;
    out = std::move(**read);
  } else if constexpr (IsMemberOrParams<M>::value) {
    auto decoded = records::decode_value<decltype(out.value)>(v);
    if (!decoded) return std::unexpected(Error::invalid_params(std::move(decoded.error())));
    out.value = std::move(*decoded);
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (!v.is_string()) return Read::skipped;
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<M, SessionIdParam>) {
    if (!v.is_string()) return Read::skipped;
    out.value = v.get<std::string>();
    if (!out.value.empty()) {
      if (auto ok = transcripts::check_session_id(out.value); !ok) return std::unexpected(std::move(ok.error()));
    }
  } else if constexpr (std::is_same_v<M, TextItems>) {
    if (!v.is_array()) return Read::skipped;
    out.items.clear();
    for (const auto& item : v)
      if (item.is_string()) out.items.push_back(item.get<std::string>());
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!v.is_boolean()) return Read::skipped;
    out = v.get<bool>();
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    auto n = json_as_i64(&v);
    if (!n) return Read::skipped;
    out = *n;
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    // Any non-negative JSON integer; a negative or fractional number counts as absent.
    if (v.is_number_unsigned()) {
      out = v.get<std::uint64_t>();
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(v.get<std::int64_t>());
    } else {
      return Read::skipped;
    }
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    out = v;
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    // A list is all texts or a decode failure.
    if (!v.is_array()) return std::unexpected(Error::invalid_params("invalid type: expected a sequence of strings"));
    out.clear();
    for (const auto& item : v) {
      if (!item.is_string()) return std::unexpected(Error::invalid_params("invalid type: expected a string"));
      out.push_back(item.get<std::string>());
    }
  } else if constexpr (IsOptional<M>::value) {
    typename M::value_type inner{};
    auto r = read_lenient(v, inner, name);
    if (!r || *r == Read::skipped) return r;
    out = std::move(inner);
  } else {
    auto decoded = records::decode_value<M>(v);
    if (!decoded) return std::unexpected(Error::invalid_params(std::move(decoded.error())));
    out = std::move(*decoded);
  }
  return Read::taken;
}

template <typename P>
Result<P> decode_lenient(const nlohmann::json& params) {
  P out{};
  Status failure;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          if (!failure) return;
          using M = typename std::remove_cvref_t<decltype(f)>::Member;
          if constexpr (!std::is_same_v<M, WholeParams>) {
            const nlohmann::json* v = member(params, f.name);
            if constexpr (IsMemberOrParams<M>::value)
              if (!v) v = &params;
            auto read = v ? read_lenient(*v, out.*f.member, f.name) : Result<Read>(Read::skipped);
            if (!read) {
              failure = std::unexpected(std::move(read.error()));
            } else if (*read == Read::skipped) {
              if (f.presence == records::Presence::required)
                failure = std::unexpected(missing(f.name));
              else
                out.*f.member = f.fallback;
            }
          }
        };
        (one(field), ...);
      },
      records::RecordTraits<P>::fields);
  if (!failure) return std::unexpected(std::move(failure.error()));
  return out;
}

// Hands the params themselves to the record's WholeParams member, if it has one.
template <typename P, typename V>
void keep_whole(P& out, V&& params) {
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(f)>::Member, WholeParams>)
            (out.*f.member).value = std::forward<V>(params);
        };
        (one(field), ...);
      },
      records::RecordTraits<P>::fields);
}

}  // namespace detail

template <typename P, ParamsMode Mode>
Result<P> decode_params(const nlohmann::json& params) {
  if constexpr (std::is_same_v<P, NoParams>) {
    return P{};
  } else if constexpr (std::is_same_v<P, RawParams>) {
    return P{params};
  } else if constexpr (detail::IsObjectParams<P>::value) {
    auto members = decode_params<decltype(P::members), Mode>(params);
    if (!members) return std::unexpected(std::move(members.error()));
    return P{params.is_object(), std::move(*members)};
  } else if constexpr (Mode == ParamsMode::lenient) {
    auto decoded = detail::decode_lenient<P>(params);
    if (decoded) detail::keep_whole(*decoded, params);
    return decoded;
  } else {
    auto decoded = records::decode_value<P>(params);
    if (!decoded) return std::unexpected(Error::invalid_params(std::move(decoded.error())));
    return std::move(*decoded);
  }
}

// Decodes the params of a request and lets go of the value they were read from, so that
// a big member is held once while the handler runs; raw params move whole.
template <typename P, ParamsMode Mode>
Result<P> take_params(nlohmann::json& params) {
  if constexpr (std::is_same_v<P, RawParams>) {
    return P{std::exchange(params, nullptr)};
  } else if constexpr (Mode == ParamsMode::lenient && !std::is_same_v<P, NoParams> &&
                       !detail::IsObjectParams<P>::value) {
    auto decoded = detail::decode_lenient<P>(params);
    if (decoded) detail::keep_whole(*decoded, std::move(params));
    params = nullptr;
    return decoded;
  } else {
    auto decoded = decode_params<P, Mode>(params);
    params = nullptr;
    return decoded;
  }
}

}  // namespace host::rpc

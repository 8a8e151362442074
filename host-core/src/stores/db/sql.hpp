#pragma once
// The text of a statement, fixed when the program is compiled.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace host::db {

namespace migrations {
struct StepSql;
}

// Only a literal, or a constant made of literals, converts to one, at compile time: a statement
// joined from strings at run time does not compile, so every value goes in as a bound parameter.
// The migration steps, which name tables and columns they read from the schema, have one escape:
// migrations::StepSql, complete only where the steps include it.
class Sql {
 public:
  consteval Sql(const char* text) : text_(text) {}       // NOLINT: converts like a literal
  consteval Sql(std::string_view text) : text_(text) {}  // NOLINT
  constexpr std::string_view text() const { return text_; }

 private:
  struct Built {};
  constexpr Sql(Built, std::string_view text) : text_(text) {}
  friend struct migrations::StepSql;

  std::string_view text_;
};

// A piece of SQL text held by value, so that pieces can be joined when the program compiles:
// a column list shared by several statements, say.
template <std::size_t N>
struct SqlPiece {
  char text[N];
  consteval SqlPiece(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: from a literal
  constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace detail {
template <SqlPiece... Parts>
struct Joined {
  static constexpr std::size_t kSize = (0 + ... + (sizeof(Parts.text) - 1));
  static constexpr std::array<char, kSize + 1> kText = [] {
    std::array<char, kSize + 1> out{};
    std::size_t at = 0;
    ((std::copy_n(Parts.text, sizeof(Parts.text) - 1, out.data() + at), at += sizeof(Parts.text) - 1), ...);
    return out;
  }();
};
}  // namespace detail

// The pieces one after another, as one statement.
template <SqlPiece... Parts>
inline constexpr Sql sql_join = Sql(std::string_view(detail::Joined<Parts...>::kText.data(), detail::Joined<Parts...>::kSize));

}  // namespace host::db

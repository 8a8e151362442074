#pragma once
// Table-driven checks: each case is a JSON text and either the record it decodes to
// or the exact error text.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/json_writer.hpp"

namespace host::records::test {

template <typename T>
struct Case {
  std::string input;
  std::variant<T, std::string> expected;  // the record, or the error text
};

inline Json parse_or_fail(const std::string& text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v ? *v : Json();
}

// Value path: the text is parsed first, then decoded.
template <typename T>
void expect_value_cases(const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = decode_value<T>(parse_or_fail(c.input));
    if (auto error = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_TRUE(*got == std::get<T>(c.expected)) << to_json_text(encode(*got));
    }
  }
}

// Text path: decoded straight from the text.
template <typename T>
void expect_text_cases(const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = decode_text<T>(c.input);
    if (auto error = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_TRUE(*got == std::get<T>(c.expected)) << to_json_text(encode(*got));
    }
  }
}

}  // namespace host::records::test

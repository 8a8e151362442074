/*
 * Checks how recover_request_id finds a request's id from the first 2048 bytes of its line. One
 * parameterised test compares the result for each table row with an expected JSON value, and
 * padding carries the line past that limit where the object must not parse as a whole. A separate
 * test fixes where the head ends when the limit falls inside a multi-byte character.
 */
#include <gtest/gtest.h>

#include "rpc/transport/line_io.hpp"

namespace host::rpc {
namespace {

struct IdCase {
  const char* name;
  std::string head;
  // JSON null covers two outcomes, a literal null id and no id recovered, so a row expecting it
  // cannot tell them apart.
  nlohmann::json id;
};

std::string padded(std::string prefix, std::size_t total, char fill = 'x') {
  prefix.resize(total, fill);
  return prefix;
}

class RecoverId : public ::testing::TestWithParam<IdCase> {};

TEST_P(RecoverId, Id) { EXPECT_EQ(recover_request_id(GetParam().head), GetParam().id); }

// Row names become part of the test names, so each must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecoverId,
    ::testing::Values(
        // A whole object in the head: its id, whatever its type.
        IdCase{"WholeObjectThenBlanks", padded(R"({"method":"m","id":{"a":[1]}})", 3000, ' '), {{"a", {1}}}},
        IdCase{"WholeObjectWithoutId", padded(R"({"method":"m"})", 3000, ' '), nullptr},
        IdCase{"WholeArrayIsNoObject", padded(R"(["2.0",7,"m"])", 100, ' '), nullptr},
        // Otherwise the first "id" member followed by a colon.
        IdCase{"StringIdAsWritten", padded(R"({"id":"a\"b","params":")", 3000), R"(a\"b)"},
        IdCase{"FractionGivesInteger", padded(R"({"id":12.5,"params":")", 3000), 12},
        IdCase{"NegativeInteger", padded(R"({"id" : -42 ,"params":")", 3000), -42},
        IdCase{"OutOfRangeInteger", padded(R"({"id":99999999999999999999,"p":")", 3000), nullptr},
        IdCase{"MinusThenLetter", padded(R"({"id":-x,"p":")", 3000), nullptr},
        IdCase{"NullLiteral", padded(R"({"id":null,"p":")", 3000), nullptr},
        IdCase{"BoolIsNothing", padded(R"({"id":true,"p":")", 3000), nullptr},
        IdCase{"SkipsIdWithoutColon", padded(R"({"x":"id","id" :	7,"p":")", 3000), 7},
        IdCase{"StringCutByHeadEnd", std::string(R"({"id":")") + std::string(3000, 'a'), nullptr},
        IdCase{"InvalidUtf8String", padded("{\"id\":\"\xff\",\"p\":\"", 3000), nullptr},
        IdCase{"IdAfterTheHead", padded(R"({"params":")", 2100) + R"(","id":5})", nullptr},
        IdCase{"NoIdAtAll", padded(R"({"params":")", 3000), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecoverIdHead, CutInsideACharacterReadsTheWholeBytes) {
  // Byte 2048 is a continuation byte, so the head is everything, and the id behind it counts.
  std::string line = padded(R"({"params":")", 2047) + "\xc3\xa9" + R"(","id":9,"x":")" + std::string(100, 'y');
  EXPECT_EQ(recover_request_id(line), 9);
  // Here byte 2048 is the closing quote, which starts a character, so the head ends before it and
  // the id stays out of reach.
  std::string plain = padded(R"({"params":")", 2048) + R"(","id":9,"x":")";
  EXPECT_EQ(recover_request_id(plain), nullptr);
}

}  // namespace
}  // namespace host::rpc

#pragma once
// The record a method's answer is named as must read that answer back whole: decoded into the
// record and encoded again it is the same value, so a member the record lacks, names wrongly
// or writes in another form (left out where the host writes null) fails here.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/records/codec.hpp"

namespace host::test {

template <typename R>
void expect_described(const nlohmann::json& answer) {
  SCOPED_TRACE(answer.dump());
  auto read = records::decode_value<R>(answer);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(records::encode(*read), answer);
}

}  // namespace host::test

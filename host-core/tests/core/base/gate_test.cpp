/*
 * Checks, with a waiting thread in each test, that a closed gate holds its waiters until it opens
 * or a stop is requested, and that the result of wait tells which happened.
 */
#include "core/base/gate.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace host::base {
namespace {

TEST(Gate, WaitersPassOnceItOpens) {
  Gate gate;
  EXPECT_TRUE(gate.wait({}));  // open until closed
  gate.close();
  std::stop_source never;
  bool passed = false;
  std::thread waiter([&] { passed = gate.wait(never.get_token()); });
  // The waiter may reach wait before or after this call; both orders must give true.
  gate.open();
  waiter.join();
  EXPECT_TRUE(passed);
}

TEST(Gate, AStoppedWaitGivesUpWhileClosed) {
  Gate gate;
  gate.close();
  std::stop_source stop;
  bool passed = true;
  std::thread waiter([&] { passed = gate.wait(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(passed);
  EXPECT_FALSE(gate.is_open());
}

}  // namespace
}  // namespace host::base

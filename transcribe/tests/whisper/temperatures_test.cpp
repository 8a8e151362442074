// The temperature fallback list, and the increments that would never end it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "whisper/temperatures.hpp"

namespace transcribe::whisper {
namespace {

TEST(WhisperTemperatures, Schedules) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float start, increment;
        bool ok;
        size_t size;
    };
    const Case cases[] = {
        {0.0f, 0.2f, true, 6},     // the defaults: 0.0 to 1.0
        {0.0f, 0.0f, true, 1},     // no increment: one attempt
        {0.0f, -0.2f, true, 1},
        {0.0f, nan, true, 1},
        {0.5f, 1.0f, true, 1},     // the first step already passes 1.0
        {1.0f, 1e-9f, false, 1},   // never moves
        {0.0f, 1e-9f, false, 1},   // moves 0.0, then stalls near 0.016
        {-1e30f, 0.2f, false, 1},  // too far below for the step to register
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " + " << c.increment);
        std::vector<float> temps{7.0f, 8.0f};
        EXPECT_EQ(temperatures_advance(c.start, c.increment), c.ok);
        EXPECT_EQ(temperature_schedule(c.start, c.increment, temps), c.ok);
        ASSERT_EQ(temps.size(), c.size);
        EXPECT_EQ(temps[0], c.start);
    }
    std::vector<float> temps;
    ASSERT_TRUE(temperature_schedule(0.0f, 0.2f, temps));
    EXPECT_NEAR(temps.back(), 1.0f, 1e-5f);
    // The smallest step that still moves every temperature up to 1.0 gives a long but finite list.
    ASSERT_TRUE(temperature_schedule(0.9f, 1e-7f, temps));
    EXPECT_GT(temps.size(), 500000u);
    EXPECT_LE(temps.back(), 1.0001f);
}

}  // namespace
}  // namespace transcribe::whisper

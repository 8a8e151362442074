// The temperature fallback list, the increments that would never end it,
// and which try a window keeps when every one fails.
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

// Of the tries that all failed, the best mean log-probability is kept, and
// among those whose text does not repeat itself first; the last try has no
// say of its own.
TEST(WhisperTemperatures, TheBestFailedTryIsKept) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float cr = 2.4f;
    // The tester's French clip: the greedy try beats the hottest.
    EXPECT_TRUE(better_try({1.2f, -1.21f}, {1.1f, -3.91f}, cr));
    EXPECT_FALSE(better_try({1.1f, -3.91f}, {1.2f, -1.21f}, cr));
    // A tie keeps the earlier try.
    EXPECT_FALSE(better_try({1.0f, -1.5f}, {1.0f, -1.5f}, cr));
    // Text that repeats itself loses to text that does not, however likely it is.
    EXPECT_FALSE(better_try({5.0f, -0.1f}, {1.0f, -2.0f}, cr));
    EXPECT_TRUE(better_try({1.0f, -2.0f}, {5.0f, -0.1f}, cr));
    EXPECT_TRUE(better_try({2.4f, -2.0f}, {2.41f, -0.1f}, cr));  // the threshold itself does not repeat
    // Between two that repeat, the likelier.
    EXPECT_TRUE(better_try({3.0f, -0.5f}, {4.0f, -0.9f}, cr));
    // Nothing sampled (-inf) or no number never wins; a number beats no number.
    EXPECT_FALSE(better_try({1.0f, -inf}, {1.0f, -9.0f}, cr));
    EXPECT_FALSE(better_try({1.0f, nan}, {1.0f, -9.0f}, cr));
    EXPECT_TRUE(better_try({1.0f, -9.0f}, {1.0f, nan}, cr));

    // Over a window's six tries, as the run walks them.
    const std::vector<TryFigures> tries = {{1.1f, -1.19f}, {1.1f, -1.10f}, {1.2f, -1.50f},
                                           {3.1f, -0.20f}, {1.1f, -2.73f}, {1.3f, -3.97f}};
    size_t kept = 0;
    for (size_t i = 1; i < tries.size(); ++i)
        if (better_try(tries[i], tries[kept], cr)) kept = i;
    EXPECT_EQ(kept, 1u);
}

}  // namespace
}  // namespace transcribe::whisper

// The shared test helpers must be able to fail: every other test relies on them.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace testsupport;

// Each case runs its function through throws_exactly<std::runtime_error> with the message "m".
// Acceptance needs both the exact type and the exact message, and the failure text must name what
// was wrong. The exact case expects the empty string "", which find matches at position 0, so that
// case checks acceptance only.
TEST(TestHelpers, ExceptionCheckRequiresTheExactTypeAndMessage) {
    struct Case {
        const char* name;
        void (*call)();
        bool accepted;
        const char* reported;  // part of the failure text
    };
    const Case cases[] = {
        {"exact", [] { throw std::runtime_error("m"); }, true, ""},
        {"subclass", [] { throw std::range_error("m"); }, false, "got std::range_error"},
        {"unrelated", [] { throw std::invalid_argument("m"); }, false, "got std::invalid_argument"},
        {"other message", [] { throw std::runtime_error("n"); }, false, "got message \"n\""},
        {"nothing", [] {}, false, "nothing was thrown"},
        {"not an exception", [] { throw 3; }, false, "not derived from std::exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ::testing::AssertionResult result = throws_exactly<std::runtime_error>(c.call, "m");
        EXPECT_EQ(static_cast<bool>(result), c.accepted);
        EXPECT_NE(std::string(result.message()).find(c.reported), std::string::npos) << result.message();
    }
    // A base class does not stand in for the expected subclass either.
    EXPECT_FALSE(throws_exactly<std::invalid_argument>([] { throw std::logic_error("m"); }, "m"));

    // The prefix variant checks the start of the message only. "x load: " contains the prefix but
    // not at its start, so it fails. A range_error with the right prefix still fails on its type.
    EXPECT_TRUE(throws_exactly_with_prefix<std::runtime_error>([] { throw std::runtime_error("load: x"); }, "load: "));
    EXPECT_FALSE(throws_exactly_with_prefix<std::runtime_error>([] { throw std::runtime_error("x load: "); }, "load: "));
    EXPECT_FALSE(throws_exactly_with_prefix<std::runtime_error>([] { throw std::range_error("load: x"); }, "load: "));
}

// same_bits compares floats bit for bit. With NaNs::Match any two NaNs count as equal. With
// NaNs::CompareBits, the same as the call without a third argument, NaN and its negation differ,
// and so do 0.0 and -0.0. Vectors of different lengths never match.
TEST(TestHelpers, BitComparisonReportsDifferencesAndTreatsNaNsAsAsked) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float other_nan = -nan;  // another bit pattern
    using testsupport::NaNs;
    using testsupport::same_bits;
    EXPECT_TRUE(same_bits(std::vector<float>{1.0f, nan}, std::vector<float>{1.0f, other_nan}, NaNs::Match));
    EXPECT_FALSE(same_bits(std::vector<float>{1.0f, nan}, std::vector<float>{1.0f, other_nan}, NaNs::CompareBits));
    EXPECT_FALSE(same_bits(std::vector<float>{0.0f}, std::vector<float>{-0.0f}));
    EXPECT_FALSE(same_bits(std::vector<float>{1.0f}, std::vector<float>{1.0f, 2.0f}));
    // Worked example: indices 1 (2 vs 2.5) and 2 (3 vs 5) differ, giving "2 of 3 elements differ;
    // first at 1". The larger gap is |3 - 5| = 2 against 0.5, so the report must say "largest
    // difference 2".
    const ::testing::AssertionResult result =
        same_bits(std::vector<float>{1.0f, 2.0f, 3.0f}, std::vector<float>{1.0f, 2.5f, 5.0f});
    EXPECT_NE(std::string(result.message()).find("2 of 3 elements differ; first at 1"), std::string::npos)
        << result.message();
    EXPECT_NE(std::string(result.message()).find("largest difference 2"), std::string::npos) << result.message();
}

}  // namespace

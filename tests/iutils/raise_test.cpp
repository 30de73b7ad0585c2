#include "iutils/raise.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

[[gnu::noinline]] void failDeepInside() {
    iutils::Raise("the operation failed");
}

TEST(Raise, ThrowsRaisedErrorWithTextAndStack) {
    try {
        failDeepInside();
        FAIL() << "Raise returned";
    } catch (const std::runtime_error& e) {
        // Catch points that only know std::exception still see the text.
        EXPECT_STREQ(e.what(), "the operation failed");
        const auto* raised = dynamic_cast<const iutils::RaisedError*>(&e);
        ASSERT_NE(raised, nullptr);
        EXPECT_FALSE(raised->Stack().empty());
        // Frames are lines; the stack reaches back at least to this test's body.
        EXPECT_GE(std::count(raised->Stack().begin(), raised->Stack().end(), '\n'), 3);
    }
}

TEST(Raise, CurrentStackAtAnyCatchPoint) {
    const std::string stack = iutils::CurrentStack();
    EXPECT_FALSE(stack.empty());
    EXPECT_EQ(stack.back(), '\n');
}

}  // namespace

// Cases that status_test.sh picks with --gtest_filter to check the exit status of the tests'
// main (cmake/test_main.cpp). Not a test of its own: one case always fails.
#include <gtest/gtest.h>

TEST(Probe, Passes) { EXPECT_EQ(1 + 1, 2); }
TEST(Probe, Skips) { GTEST_SKIP() << "probe"; }
TEST(Probe, Fails) { ADD_FAILURE() << "probe"; }

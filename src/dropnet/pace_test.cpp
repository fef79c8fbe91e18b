/*
 * Table tests for pacePercent's edges and its rounding down, and for paceCopy's reasons to pass or
 * drop a report, each case also checking the pace it returns.
 */
#include <gtest/gtest.h>

#include "dropnet/pace.h"

namespace wd::dropnet {
namespace {

using std::chrono::milliseconds;

TEST(Pace, Percent) {
  struct Case {
    std::int64_t done, size;
    int want;
  };
  // The last two rows take the two paths of the division: the first stays below INT64_MAX / 100
  // and uses integers, the second exceeds it and truncates 49.99… to 49 through long double.
  for (const Case& c : std::vector<Case>{
           {0, 0, 100},
           {5, -1, 100},
           {0, 1000, 0},
           {9, 1000, 0},
           {10, 1000, 1},
           {999, 1000, 99},
           {1000, 1000, 100},
           {1200, 1000, 100},
           {34'359'738'367, 34'359'738'368, 99},
           {INT64_MAX / 2, INT64_MAX, 49},
       }) {
    EXPECT_EQ(pacePercent(c.done, c.size), c.want) << c.done << "/" << c.size;
  }
}

TEST(Pace, Copy) {
  const MonoTime t0{std::chrono::seconds(100)};
  const pace none;
  const pace at5{5, t0};  // 5 % passed on at t0
  struct Case {
    const char* what;
    pace before;
    std::int64_t done, size;
    Duration after;  // since t0
    bool pass;
    pace next;
  };
  // The first report, 1 of 1000 bytes, passes at 0 %; a dropped report returns at5 unchanged, so
  // its 150 ms keep counting from t0.
  for (const Case& c : std::vector<Case>{
           {"the first report passes", none, 1, 1000, milliseconds(0), true, {0, t0}},
           {"same percent within 150 ms is dropped", at5, 55, 1000, milliseconds(149), false,
            at5},
           {"same percent after 150 ms passes", at5, 55, 1000, milliseconds(150), true,
            {5, t0 + milliseconds(150)}},
           {"a new percent passes at once", at5, 60, 1000, milliseconds(1), true,
            {6, t0 + milliseconds(1)}},
           {"completion passes at once", pace{100, t0}, 1000, 1000, milliseconds(0), true,
            {100, t0}},
           {"a zero size is complete", none, 0, 0, milliseconds(0), true, {100, t0}},
       }) {
    paceStep got = paceCopy(c.before, c.done, c.size, t0 + c.after);
    EXPECT_EQ(got.pass, c.pass) << c.what;
    EXPECT_EQ(got.next, c.next) << c.what;
  }
}

}  // namespace
}  // namespace wd::dropnet

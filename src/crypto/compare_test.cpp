/*
 * Table-driven checks of ConstantTimeEqual for equal bytes, empty spans, differences at either end
 * or in one bit, and different lengths.
 */
#include "crypto/compare.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wd::crypto {
namespace {

TEST(ConstantTimeEqual, Cases) {
  struct Case {
    std::string name;
    std::vector<uint8_t> a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"same bytes", {1, 2, 3, 4}, {1, 2, 3, 4}, true},
      {"both empty", {}, {}, true},
      {"first byte differs", {0, 2, 3, 4}, {1, 2, 3, 4}, false},
      {"last byte differs", {1, 2, 3, 4}, {1, 2, 3, 5}, false},
      {"one bit differs", {0x80}, {0x00}, false},
      {"prefix is shorter", {1, 2, 3}, {1, 2, 3, 4}, false},
      {"one empty", {}, {1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.equal);
    // Each case runs in both argument orders, so the result must not depend on which span comes
    // first.
    EXPECT_EQ(ConstantTimeEqual(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace wd::crypto

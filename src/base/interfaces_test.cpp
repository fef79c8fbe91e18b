#include "base/interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace wd {
namespace {

TEST(InterfacesTest, ListsLoopbackWithItsPrefix) {
  auto list = Interfaces();
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  auto lo = std::find_if(list->begin(), list->end(), [](const NetInterface& n) { return n.loopback; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->up);
  EXPECT_GT(lo->index, 0);
  const IPPrefix want{IPAddr::V4Loopback(), 8};
  EXPECT_NE(std::find(lo->addrs.begin(), lo->addrs.end(), want), lo->addrs.end())
      << "loopback lacks 127.0.0.1/8";
  EXPECT_TRUE(std::is_sorted(list->begin(), list->end(), [](const auto& a, const auto& b) {
    return a.index < b.index;
  }));
  for (const NetInterface& n : *list) {
    EXPECT_EQ(std::count_if(list->begin(), list->end(),
                            [&](const NetInterface& m) { return m.name == n.name; }),
              1)
        << n.name;
    for (const IPPrefix& p : n.addrs) EXPECT_LE(p.bits, p.addr.BitLen());
  }
}

}  // namespace
}  // namespace wd

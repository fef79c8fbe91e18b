// One 1 GiB file between two whole programs behind cone NATs, arriving whole (label slow).
#include <gtest/gtest.h>

#include "e2e/drop_lab_testing.h"

namespace wd::e2e {
namespace {

using namespace std::chrono_literals;

TEST(LargeNetnsTest, AGibibyteArrivesWhole) {
  WD_NETNS_LAB_OR_SKIP(net);
  LabRun r;
  ASSERT_TRUE(r.Start(net, netns::NatKind::kCone, 2)) << r.Show("start");
  ASSERT_TRUE(LinkPair(r[0], r[1])) << r.Show("link");
  auto sent = SendFile(r.lab->Dir(), r[0], r[1], "gibi.bin", 1ULL << 30, 3h);
  ASSERT_TRUE(sent) << r.Show(sent.error().Message());
}

}  // namespace
}  // namespace wd::e2e

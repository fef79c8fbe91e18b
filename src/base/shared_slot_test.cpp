// SharedSlot: readers racing a writer see whole values, and a replaced value is released after the
// slot's lock, so its destructor may use the slot.
#include "base/shared_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace wd {
namespace {

struct Pair {
  int a;
  int b;
};

TEST(SharedSlot, ReadersRacingAWriterSeeWholeValues) {
  SharedSlot<const Pair> slot(std::make_shared<const Pair>(Pair{0, 0}));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      while (!done.load()) {
        auto p = slot.Load();
        if (!p || p->a != p->b || p->a < last) torn.fetch_add(1);
        if (p) last = p->a;
      }
    });
  }
  for (int i = 1; i <= 20000; ++i) slot.Store(std::make_shared<const Pair>(Pair{i, i}));
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(slot.Load()->a, 20000);
}

// A value whose destructor reads the slot it was replaced in: released under the lock, this would
// lock the slot's mutex twice on one thread.
struct ReadsSlotWhenReleased {
  ReadsSlotWhenReleased(SharedSlot<ReadsSlotWhenReleased>* s, int* r) : slot(s), reads(r) {}
  ~ReadsSlotWhenReleased() {
    if (slot->Load() == nullptr) ++*reads;
  }
  SharedSlot<ReadsSlotWhenReleased>* slot;
  int* reads;
};

TEST(SharedSlot, AReplacedValueIsReleasedOutsideTheLock) {
  SharedSlot<ReadsSlotWhenReleased> slot;
  int reads = 0;
  slot.Store(std::make_shared<ReadsSlotWhenReleased>(&slot, &reads));
  slot.Store(nullptr);
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace wd

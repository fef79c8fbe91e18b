#include "base/select.h"

#include <algorithm>
#include <random>

namespace wd {
namespace {

// Cheap per-thread randomness for the fair choice; no need for quality, only for no pattern.
std::minstd_rand& Rng() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return rng;
}

}  // namespace

// Tries the cases in a fresh random order and takes the first ready one.
std::optional<std::size_t> Select::TakeOne() {
  if (order_.size() != cases_.size()) {
    order_.resize(cases_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
  }
  if (random_ == nullptr) {
    std::shuffle(order_.begin(), order_.end(), Rng());
  } else {
    for (std::size_t i = order_.size(); i > 1; --i)
      std::swap(order_[i - 1], order_[static_cast<std::size_t>(random_->Below(i))]);
  }
  for (std::size_t i : order_)
    if (cases_[i]->Take()) return i;
  return std::nullopt;
}

std::optional<std::size_t> Select::Poll() {
  std::optional<std::size_t> hit = TakeOne();
  if (hit) cases_[*hit]->Run();
  return hit;
}

std::size_t Select::Wait() {
  std::optional<std::size_t> hit = TakeOne();
  if (!hit) {
    detail::Waiter w;
    // Every case registered so far is undone on the way out, a throw included (a registration
    // that cannot allocate, a value whose move throws): each one points at w.
    struct Registrations {
      std::vector<std::unique_ptr<Case>>& cases;
      detail::Waiter& w;
      std::size_t watched = 0;
      ~Registrations() {
        for (std::size_t i = 0; i < watched; ++i) cases[i]->Unwatch(w);
      }
    } regs{cases_, w};
    for (; regs.watched < cases_.size(); ++regs.watched) cases_[regs.watched]->Watch(w);
    while (!(hit = TakeOne())) w.Wait();
  }
  cases_[*hit]->Run();
  return *hit;
}

}  // namespace wd

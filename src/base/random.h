// Randomness as an injected source, so that code drawing random values can be run again with
// the same values in tests and simulations. Values a peer could exploit by guessing must come
// from the CSPRNG source (crypto::SystemRandom()), never from SeededRandom.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

namespace wd {

class RandomSource {
 public:
  virtual ~RandomSource() = default;

  // Fills `out` with random bytes.
  virtual void Fill(std::span<std::uint8_t> out) = 0;

  std::uint32_t Uint32();
  std::uint64_t Uint64();
  // Uniform in [0, n), without modulo bias. Below(0) and Below(1) are 0. A test source may
  // override it to fix the choices (say, to keep a shuffled list in order).
  virtual std::uint64_t Below(std::uint64_t n);
};

// A deterministic source: the same seed gives the same bytes, on every machine, for the same
// sequence of calls. Safe to share between threads, but values then repeat only when the calls
// come in a repeatable order.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed);

  void Fill(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t NextLocked();

  std::mutex mu_;
  std::array<std::uint64_t, 4> s_{};
};

}  // namespace wd

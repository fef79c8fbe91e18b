// The component keeps process-wide fetched algorithms and per-thread MAC contexts; many threads
// hashing, signing and drawing random bytes at once must each get the single-threaded answers.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crc32.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "crypto/hmac.h"
#include "crypto/random.h"

namespace wd::crypto {
namespace {

// Reference values are computed on this thread before any worker starts. Each worker then compares
// its own results against them.
TEST(CryptoConcurrency, ThreadsGetTheSingleThreadedAnswers) {
  const std::vector<uint8_t> key = {'k', 'e', 'y'};
  const std::vector<uint8_t> msg(300, 0x5a);
  const HmacSha1Tag sha1Tag = HmacSha1(key, msg);
  const HmacSha256Tag sha256Tag = HmacSha256(key, msg);
  const Sha256Digest digest = Sha256(msg);
  const Blake2b256Digest blake = Blake2b256(msg);
  const uint32_t crc = Crc32c(msg);
  // Ed25519 signing is deterministic, so a key pair from a fixed seed makes Sign's output
  // comparable across threads.
  const Ed25519KeyPair pair = KeyPairFromSeed(digest);
  const Ed25519Signature sig = Sign(pair.privateKey, msg);

  std::atomic<int> mismatches{0};
  {
    // jthreads join when the vector leaves this block, so every worker has finished before the
    // count is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          bool ok = HmacSha1(key, msg) == sha1Tag && HmacSha256(key, msg) == sha256Tag &&
                    HmacSha256Hasher(key).Update(msg).Final() == sha256Tag &&
                    Sha256(msg) == digest && Blake2b256(msg) == blake && Crc32c(msg) == crc &&
                    Verify(pair.publicKey, msg, sig) && RandomBelow(10) < 10;
          // Sign runs only when i is 0, 50, 100 or 150: four times per thread.
          if (i % 50 == 0) ok = ok && Sign(pair.privateKey, msg) == sig;
          if (!ok) ++mismatches;
        }
      });
  }
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace wd::crypto

/*
 * Tests the hash functions against known answers for "abc" and for empty input. It checks that
 * each incremental hasher, fed in pieces, gives the one-shot digest, that Final restarts the
 * hasher for a second message, and that a move keeps partial state. OneShotHex and the name-based
 * PiecewiseHex overload map an algorithm name to the matching function or hasher type, so a single
 * table of cases covers all four algorithms.
 */
#include "crypto/hash.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/random.h"
#include "crypto/hex_testing.h"

namespace wd::crypto {
namespace {

using testing::Hex;
using testing::Text;

struct DigestCase {
  std::string algorithm;
  std::string input;
  std::string expected;
};

// An unknown name records a failure and returns an empty string, which then also fails the
// comparison.
std::string OneShotHex(const std::string& algorithm, std::span<const uint8_t> data) {
  if (algorithm == "sha1") return Hex(Sha1(data));
  if (algorithm == "sha256") return Hex(Sha256(data));
  if (algorithm == "md5") return Hex(Md5(data));
  if (algorithm == "blake2b-256") return Hex(Blake2b256(data));
  ADD_FAILURE() << "unknown algorithm " << algorithm;
  return {};
}

// Hashes `data` in the pieces that `cuts` marks, then a second message on the same hasher to
// check Final() restarts it.
template <class H>
std::pair<std::string, std::string> PiecewiseHex(std::span<const uint8_t> data,
                                                 const std::vector<size_t>& cuts,
                                                 std::span<const uint8_t> second) {
  // cuts are absolute, nondecreasing offsets no larger than the data. For cuts {3, 3, 500, 999}
  // over 1000 bytes, the pieces are 3, 0, 497 and 499 bytes, then the final 1 byte.
  H h;
  size_t at = 0;
  for (size_t cut : cuts) {
    h.Update(data.subspan(at, cut - at));
    at = cut;
  }
  // This is the remainder after the last cut, or all of the data when there are no cuts.
  h.Update(data.subspan(at));
  std::string first = Hex(h.Final());
  // The second message reuses the hasher after Final and must hash as if the hasher were new.
  h.Update(second);
  return {first, Hex(h.Final())};
}

std::pair<std::string, std::string> PiecewiseHex(const std::string& algorithm,
                                                 std::span<const uint8_t> data,
                                                 const std::vector<size_t>& cuts,
                                                 std::span<const uint8_t> second) {
  if (algorithm == "sha1") return PiecewiseHex<Sha1Hasher>(data, cuts, second);
  if (algorithm == "sha256") return PiecewiseHex<Sha256Hasher>(data, cuts, second);
  if (algorithm == "md5") return PiecewiseHex<Md5Hasher>(data, cuts, second);
  // Any name not matched above falls through to BLAKE2b.
  return PiecewiseHex<Blake2b256Hasher>(data, cuts, second);
}

TEST(Hash, KnownAnswers) {
  const std::vector<DigestCase> cases = {
      {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"blake2b-256", "", "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
      {"blake2b-256", "abc", "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm + "(\"" + c.input + "\")");
    EXPECT_EQ(OneShotHex(c.algorithm, AsBytes(c.input)), c.expected);
    // The same message fed one byte at a time.
    std::vector<size_t> everyByte;
    // Cuts at 1 to size-1 give one-byte pieces. The empty input gets no cuts and a single empty
    // Update.
    for (size_t i = 1; i < c.input.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(PiecewiseHex(c.algorithm, AsBytes(c.input), everyByte, {}).first, c.expected);
  }
}

TEST(Hash, PiecewiseMatchesOneShotAndFinalRestarts) {
  const std::vector<uint8_t> data = RandomBytes(1000);
  const std::vector<uint8_t> second = Text("second message");
  // Cuts across block boundaries (64 for SHA/MD5, 128 for BLAKE2b), empty pieces included.
  const std::vector<std::vector<size_t>> splits = {
      {}, {1}, {63, 64, 65}, {127, 129}, {3, 3, 500, 999}, {0, 1000}};
  for (const std::string algorithm : {"sha1", "sha256", "md5", "blake2b-256"}) {
    // The one-shot digests serve as the reference for every split of this algorithm.
    const std::string whole = OneShotHex(algorithm, data);
    const std::string secondWhole = OneShotHex(algorithm, second);
    for (const auto& cuts : splits) {
      SCOPED_TRACE(algorithm + " with " + std::to_string(cuts.size()) + " cuts");
      // The split {0, 1000} adds an empty piece at each end.
      auto [first, next] = PiecewiseHex(algorithm, data, cuts, second);
      EXPECT_EQ(first, whole);
      EXPECT_EQ(next, secondWhole);
    }
  }
}

TEST(Hash, MovedHasherKeepsItsState) {
  Sha256Hasher a;
  a.Update(AsBytes("ab"));
  // After the move, adding "c" to the carried-over "ab" must give the known digest of "abc".
  Sha256Hasher b = std::move(a);
  b.Update(AsBytes("c"));
  EXPECT_EQ(Hex(b.Final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  Blake2b256Hasher c;
  c.Update(AsBytes("a"));
  Blake2b256Hasher d = std::move(c);
  d.Update(AsBytes("bc"));
  EXPECT_EQ(Hex(d.Final()), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

}  // namespace
}  // namespace wd::crypto

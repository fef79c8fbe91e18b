// The node's records as its tests read them: the next record within a limit, the records of
// transfers grouped by ID, and the sequence every successful transfer gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/queue.h"
#include "dropnet/node_api.h"

namespace wd::dropnet {

// Bytes that differ from one offset and one seed to the next.
inline std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return s;
}

// Waits, in real time and bounded (`limit` for each), for the next record on a queue.
template <class T>
T Next(Queue<T>& q, Duration limit = std::chrono::seconds(20)) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  Result<T> got = q.Pop(ctx);
  cancel();
  EXPECT_TRUE(got) << "no record within the limit";
  return got ? *got : T{};
}

// The records of transfers until `finals` of them have ended, grouped by transfer ID.
inline std::map<std::string, std::vector<FileUpdate>> Transfers(
    Node& node, int finals, Duration limit = std::chrono::seconds(20)) {
  std::map<std::string, std::vector<FileUpdate>> out;
  while (finals > 0) {
    FileUpdate f = Next(node.Files(), limit);
    if (f.ID.empty()) break;
    if (f.Ready || f.Failed) finals--;
    out[f.ID].push_back(f);
  }
  return out;
}

// The sequence every successful transfer gives: announce, progress with growing counts, success.
inline void ExpectSuccess(const std::vector<FileUpdate>& recs, const std::string& name, std::int64_t size,
                   bool incoming) {
  ASSERT_GE(recs.size(), 2u);
  const std::string id = recs.front().ID;
  EXPECT_EQ(recs.front(), (FileUpdate{.ID = id, .Name = name, .Size = size, .Incoming = incoming}));
  std::int64_t last = 0;
  for (std::size_t i = 1; i + 1 < recs.size(); i++) {
    EXPECT_EQ(recs[i].ID, id);
    EXPECT_EQ(recs[i].Name, name);
    EXPECT_EQ(recs[i].Incoming, incoming);
    EXPECT_FALSE(recs[i].Ready || recs[i].Failed);
    EXPECT_GT(recs[i].Done, last);
    EXPECT_LE(recs[i].Done, size);
    last = recs[i].Done;
  }
  EXPECT_EQ(recs.back(), (FileUpdate{.ID = id, .Name = name, .Size = size, .Done = size,
                                     .Incoming = incoming, .Ready = true}));
  if (size == 0) {
    EXPECT_EQ(recs.size(), 2u) << "a zero-byte file has no progress record";
  }
}

}  // namespace wd::dropnet

// Two whole programs (drop_driver over the real transfer node) in two host namespaces behind
// NATs, with the local ledger node and coturn on the public segment: they find each other
// through the ledger, link directly through cone NATs and through the shared relay behind
// symmetric ones, and files of every size move both ways at once, with and without loss.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "e2e/drop_lab_testing.h"

namespace wd::e2e {
namespace {

using namespace std::chrono_literals;

struct Sized {
  std::string name;
  std::uint64_t size;
};

// Each program sends every file of `files` to the other at once (2 × files transfers side by
// side); every one arrives with the sender's SHA-256.
void SendBothWays(LabRun& r, const std::vector<Sized>& files, const std::string& tag) {
  std::map<std::string, std::string> sums;  // file name -> SHA-256
  auto name = [&](int from, const Sized& f) {
    return fmt::format("{}-{}-{}", tag, static_cast<char>('a' + from), f.name);
  };
  for (int from : {0, 1}) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string path = r.lab->Dir() + "/" + name(from, files[i]);
      auto sum = WriteRandomFile(path, files[i].size, i + 100 * (from + 1));
      ASSERT_TRUE(sum) << sum.error().Message();
      sums[name(from, files[i])] = *sum;
      ASSERT_TRUE(r[from].Command("send " + path));
    }
  }
  const std::regex savedLine("^saved f\\d+ \\d+ ([0-9a-f]{64}) (.*)$");
  for (int from : {0, 1}) {
    std::vector<std::string> sent, saved;
    for (const Sized& f : files) {
      sent.push_back(fmt::format("^sent {} .*/{}$", f.size, name(from, f)));
      saved.push_back(fmt::format("^saved f\\d+ {} [0-9a-f]{{64}} .*/{}$", f.size, name(from, f)));
    }
    auto s = r[from].AwaitAll(sent, 900s);
    ASSERT_TRUE(s) << r.Show(s.error().Message());
    auto got = r[1 - from].AwaitAll(saved, 120s);
    ASSERT_TRUE(got) << r.Show(got.error().Message());
    for (const std::string& line : *got) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, savedLine)) << line;
      const std::string file = std::filesystem::path(m[2].str()).filename();
      EXPECT_EQ(m[1].str(), sums[file]) << file;
    }
    for (const std::string& line : *s) std::printf("%c %s\n", 'a' + from, line.c_str());
  }
}

const std::vector<Sized> kFiles = {
    {"empty", 0}, {"one", 1}, {"mebi", 1 << 20}, {"big", 64 << 20}};

class TransferNetnsTest : public ::testing::TestWithParam<netns::NatKind> {};

TEST_P(TransferNetnsTest, FilesOfEverySizeArriveBothWaysOverThePathTheNatsAllow) {
  WD_NETNS_LAB_OR_SKIP(net);
  LabRun r;
  ASSERT_TRUE(r.Start(net, GetParam(), 2)) << r.Show("start");
  auto connect = LinkPair(r[0], r[1]);
  ASSERT_TRUE(connect) << r.Show(connect.error().Message());
  std::printf("connected after %ld ms\n", *connect);

  SendBothWays(r, kFiles, "clean");
  // The bytes took the path the NATs allow: through the mappings between cone NATs, through the
  // relay between symmetric ones (whose mappings no peer can predict).
  for (int site : {0, 1}) {
    auto sent = r.lab->Sent(site);
    ASSERT_TRUE(sent) << sent.error().Message();
    std::printf("site %d sent %llu bytes to the peer, %llu to the relay\n", site,
                static_cast<unsigned long long>(sent->toPeers),
                static_cast<unsigned long long>(sent->toRelay));
    const std::uint64_t payload = 64 << 20, little = 4 << 20;
    if (GetParam() == netns::NatKind::kCone) {
      EXPECT_GT(sent->toPeers, payload);
      EXPECT_LT(sent->toRelay, little);
    } else {
      EXPECT_GT(sent->toRelay, payload);
      EXPECT_LT(sent->toPeers, little);
    }
  }

  ASSERT_TRUE(r.lab->SetLoss(5));
  SendBothWays(r, kFiles, "lossy");
  ASSERT_TRUE(r.lab->SetLoss(0));
  for (int i : {0, 1}) {
    auto q = r[i].Quit(60s);
    ASSERT_TRUE(q) << r.Show("quit: " + q.error().Message());
    EXPECT_TRUE(WIFEXITED(*q) && WEXITSTATUS(*q) == 0) << *q;
  }
}

INSTANTIATE_TEST_SUITE_P(Nats, TransferNetnsTest,
                         ::testing::Values(netns::NatKind::kCone, netns::NatKind::kSymmetric),
                         [](const auto& info) {
                           return info.param == netns::NatKind::kCone ? "Cone" : "Symmetric";
                         });

}  // namespace
}  // namespace wd::e2e

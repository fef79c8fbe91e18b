// Real nodes on loopback: the product's file session over the local ledger node (roster,
// funding, signaling) and coturn on two loopback addresses (STUN and TURN), each node with its
// own folders. Two nodes that add each other link up and move files both ways at once; a third
// identity that knows one of their IDs but was never added gets nothing; a link that ends
// mid-file fails the transfer on both sides with that reason.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <fmt/format.h>

#include "dropnet/folders.h"
#include "dropnet/node.h"
#include "dropnet/records_testing.h"
#include "session/loopback_lab_testing.h"
#include "session/session_keeper.h"

namespace wd::dropnet {
namespace {

using namespace std::chrono_literals;
using session::testing::TempDir;
using Lab = session::testing::LoopbackLab;

// The product's keeper, which the test can close under its session: the installation then
// goes silent, as a killed program does, its ICE session and link gone without a word to the
// peer.
class SilenceableKeeper final : public session::sessionKeeper {
 public:
  explicit SilenceableKeeper(std::shared_ptr<session::sessionKeeper> k) : k_(std::move(k)) {}
  Status AddPeers(const std::vector<keeper::PeerRef>& p) override { return k_->AddPeers(p); }
  Status RemovePeers(const std::vector<keeper::PeerRef>& p) override {
    return k_->RemovePeers(p);
  }
  Result<session::peerConn> Conn(const keeper::PeerRef& p) override { return k_->Conn(p); }
  // Once, whether the test or the session's shut-down comes first.
  Status Close() override {
    std::call_once(once_, [&] { closed_ = k_->Close(); });
    return closed_;
  }

 private:
  std::shared_ptr<session::sessionKeeper> k_;
  std::once_flag once_;
  Status closed_;
};

// One installation: its own folders and its node.
struct Install {
  TempDir app, incoming, runtime, files;
  Context root = Context::Background();
  CancelFunc stop;
  std::shared_ptr<Node> node;
  std::shared_ptr<SilenceableKeeper> silenceable;
  std::size_t receptionsAtOnce = kReceptionsAtOnce;

  Install() { std::tie(root, stop) = WithCancel(Context::Background()); }
  ~Install() {
    stop();
    if (node) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
      EXPECT_TRUE(node->Wait(ctx)) << "the node did not shut down";
      cancel();
    }
  }

  Status Start(const Lab& lab) {
    if (Status w = lab.WriteState(app.File("state.json")); !w) return w;
    Options o;
    session::FileSessionOptions so = lab.Options();
    so.keeper = [this, inner = so.keeper](keeper::Config c)
        -> Result<std::shared_ptr<session::sessionKeeper>> {
      auto k = inner(std::move(c));
      if (!k) return Fail(k.error());
      silenceable = std::make_shared<SilenceableKeeper>(std::move(*k));
      return std::shared_ptr<session::sessionKeeper>(silenceable);
    };
    o.startSession = session::FileSessionStarter(std::move(so));
    o.appDir = app.path();
    o.incomingDir = incoming.path();
    o.runtimeDir = runtime.path();
    o.receptionsAtOnce = receptionsAtOnce;
    auto n = dropnet::Start(root, {}, o);
    if (!n) return Fail(n.error());
    node = std::move(*n);
    for (;;) {
      Update u = Next(node->Updates());
      if (u.Ready || u == Update{}) break;
    }
    return Ok();
  }

  // Waits until the window would see the link to `peer` up; false after `limit`.
  bool AwaitUp(const std::string& peer, Duration limit) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    bool up = false;
    while (!up) {
      Result<Update> u = node->Updates().Pop(ctx);
      if (!u) break;
      up = u->Link && u->Link->ID == peer && u->Link->Up;
    }
    cancel();
    return up;
  }
};

// Each of the two adds the other; true once both see the link up.
bool Link(Install& a, Install& b) {
  const std::string A = a.node->ID(), B = b.node->ID();
  if (!a.node->AddPeer(Context::Background(), B) || !b.node->AddPeer(Context::Background(), A))
    return false;
  return a.AwaitUp(B, 90s) && b.AwaitUp(A, 90s);
}

// The received files a node holds.
std::vector<std::string> Held(const Install& i) {
  std::vector<std::string> out;
  for (const std::string& n : i.incoming.Names())
    if (n.starts_with(kIncomingPrefix)) out.push_back(n);
  return out;
}

// While alive, this process writes no file beyond `bytes` (writes past it fail with EFBIG), as on
// a disk that is full: the receiving node's file is the only one that grows that far.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldSignal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit l = old_;
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldSignal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t oldSignal_;
};

// A file that fails mid-way on one side ends the other side's transfer within seconds, with a
// reason a person understands, keeps nothing on the receiver and leaves the link whole: right
// after, a file moves each way at once on the same link. The sender used to learn nothing for
// two minutes while the receiver's abandoned stream shut the link's window, and nothing moved
// either way afterwards.
TEST(NodeNet, AFileThatFailsMidWayEndsBothSidesAndTheLinkGoesOn) {
  Lab lab;
  Status started = lab.Start();
  ASSERT_TRUE(started) << started.error().Message();
  Install a, b;
  for (Install* i : {&a, &b}) {
    Status s = i->Start(lab);
    ASSERT_TRUE(s) << s.error().Message();
  }
  ASSERT_TRUE(Link(a, b)) << "the link never came up";

  constexpr std::size_t kSize = 64 << 20, kFailAt = 4 << 20;
  struct Case {
    const char* name;
    bool receiverFails;  // its disk is full; otherwise the sender's file shrinks mid-way
  } cases[] = {{"the receiver cannot store", true}, {"the sender cannot read", false}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = a.files.File("big.bin");
    session::testing::PutFile(path, Pattern(kSize, 9));
    using Steady = std::chrono::steady_clock;
    Status sent = Ok();
    Steady::time_point senderEnded, receiverEnded;
    {
      std::optional<FileSizeLimit> full;
      if (c.receiverFails) full.emplace(kFailAt);
      std::thread send([&] {
        sent = a.node->Send(Context::Background(), path);
        senderEnded = Steady::now();
      });
      FileUpdate last;
      for (bool shrunk = false; !last.Ready && !last.Failed;) {
        last = Next(b.node->Files(), 150s);
        if (last.ID.empty()) break;
        if (!c.receiverFails && !shrunk && last.Done >= static_cast<std::int64_t>(kFailAt)) {
          ASSERT_EQ(::truncate(path.c_str(), 1 << 20), 0);
          shrunk = true;
        }
      }
      receiverEnded = Steady::now();
      send.join();
      ASSERT_TRUE(last.Failed && last.Incoming) << "the reception did not fail";
      if (!c.receiverFails) {
        EXPECT_EQ(last.Err, ErrSenderStopped.Message());
      }
    }
    ASSERT_FALSE(sent) << "the send did not fail";
    auto outgoing = Transfers(*a.node, 1, 30s);
    ASSERT_EQ(outgoing.size(), 1u);
    EXPECT_TRUE(outgoing.begin()->second.back().Failed);
    if (c.receiverFails) {
      EXPECT_TRUE(Is(sent.error(), ErrNotStored)) << sent.error().Message();
      EXPECT_EQ(outgoing.begin()->second.back().Err, ErrNotStored.Message());
    } else {
      EXPECT_TRUE(Is(sent.error(), ErrFileShrank)) << sent.error().Message();
      EXPECT_EQ(outgoing.begin()->second.back().Err, ErrFileShrank.Message());
    }
    // The side that failed first is the other's cause: it must not wait out a stall limit.
    auto apart = c.receiverFails ? senderEnded - receiverEnded : receiverEnded - senderEnded;
    EXPECT_LT(apart, 5s) << "the other side took "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(apart).count()
                         << " ms to fail";
    EXPECT_TRUE(Held(b).empty()) << "the receiver kept a part of the file";

    // One file each way at once, on the same link, each larger than its receive window.
    std::vector<std::thread> sends;
    std::map<std::string, std::string> content;
    for (Install* from : {&a, &b}) {
      const std::string name = fmt::format("next-{}-{}.bin", from == &a ? "a" : "b", round);
      content[name] = Pattern(2 << 20, static_cast<unsigned>(content.size() + 3 + round));
      session::testing::PutFile(from->files.File(name), content[name]);
      sends.emplace_back([from, p = from->files.File(name)] {
        Status s = from->node->Send(Context::Background(), p);
        EXPECT_TRUE(s) << p << ": " << s.error().Message();
      });
    }
    std::map<std::string, std::vector<FileUpdate>> recsA;
    std::thread readA([&] { recsA = Transfers(*a.node, 2, 60s); });
    auto recsB = Transfers(*b.node, 2, 60s);
    readA.join();
    for (auto& t : sends) t.join();
    for (auto [node, recs] : {std::pair{&a, &recsA}, std::pair{&b, &recsB}}) {
      ASSERT_EQ(recs->size(), 2u);
      for (auto& [id, seq] : *recs) {
        const std::string name = seq.front().Name;
        ExpectSuccess(seq, name, static_cast<std::int64_t>(content[name].size()),
                      seq.front().Incoming);
        if (!seq.front().Incoming) continue;
        const std::string dest = node->files.File("saved-" + name);
        ASSERT_TRUE(node->node->SaveReceived(id, dest));
        EXPECT_TRUE(session::testing::GetFile(dest) == content[name]) << name << " differs";
      }
    }
    ++round;
  }
}

// The next final record (success or failure) of a transfer on `i`; empty after `limit`.
FileUpdate Final(Install& i, Duration limit) {
  for (;;) {
    FileUpdate f = Next(i.node->Files(), limit);
    if (f.ID.empty() || f.Ready || f.Failed) return f;
  }
}

// The link ends in the middle of a file, in either direction, because the other user
// disconnects, quits, or their program goes silent (killed, or its network gone). The side
// still transferring fails within seconds, saying that the connection was lost rather than
// what the transport said ("abort chunk, with following errors: ...", "use of closed network
// connection", "sending payload data in non-established state"); so does the side that ended,
// where it still reports; and the receiver keeps nothing.
TEST(NodeNet, ALinkLostMidFileFailsBothSidesWithThatReason) {
  Lab lab;
  Status started = lab.Start();
  ASSERT_TRUE(started) << started.error().Message();
  Install a;  // the side that stays
  Status s = a.Start(lab);
  ASSERT_TRUE(s) << s.error().Message();

  enum class End { kDisconnect, kQuit, kSilent };
  struct Case {
    const char* name;
    End end;
    bool enderSends;  // the side that ends sends the file; otherwise it receives it
  } cases[] = {
      {"the receiver disconnects", End::kDisconnect, false},
      {"the sender disconnects", End::kDisconnect, true},
      {"the receiver quits", End::kQuit, false},
      {"the sender quits", End::kQuit, true},
      {"the receiver goes silent", End::kSilent, false},
      {"the sender goes silent", End::kSilent, true},
  };
  constexpr std::size_t kSize = 64 << 20;
  constexpr std::int64_t kMidFile = 2 << 20;
  using Steady = std::chrono::steady_clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install b;  // the side that ends
    s = b.Start(lab);
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE(Link(a, b)) << "the link never came up";
    Install& from = c.enderSends ? b : a;
    Install& to = c.enderSends ? a : b;
    const std::string path = from.files.File("big.bin");
    session::testing::PutFile(path, Pattern(kSize, 4));
    Status sent = Ok();
    Steady::time_point sendEnded;
    std::thread send([&] {
      sent = from.node->Send(Context::Background(), path);
      sendEnded = Steady::now();
    });
    FileUpdate rec;
    do rec = Next(to.node->Files(), 60s);
    while (!rec.ID.empty() && !rec.Ready && !rec.Failed && rec.Done < kMidFile);
    if (rec.ID.empty() || rec.Ready || rec.Failed) {
      send.join();
      FAIL() << "the file did not reach its middle: " << rec.Err;
    }

    const Steady::time_point ended = Steady::now();
    switch (c.end) {
      case End::kDisconnect: {
        Status d = b.node->Disconnect(Context::Background());
        EXPECT_TRUE(d) << d.error().Message();
        break;
      }
      case End::kQuit: b.stop(); break;
      case End::kSilent: (void)b.silenceable->Close(); break;
    }
    FileUpdate atA;
    Steady::time_point failed;
    if (c.enderSends) {
      atA = Final(a, 150s);
      failed = Steady::now();
      send.join();
    } else {
      send.join();
      failed = sendEnded;
      atA = Final(a, 30s);
    }
    ASSERT_FALSE(sent) << "the send did not fail";
    EXPECT_TRUE(Is(sent.error(), ErrLinkLost)) << sent.error().Message();
    EXPECT_TRUE(atA.Failed);
    EXPECT_EQ(atA.Err, ErrLinkLost.Message());
    const auto took = failed - ended;
    EXPECT_LT(took, 15s) << "a took "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                         << " ms to fail";
    if (c.end == End::kQuit) {
      auto [wait, cancel] = WithTimeout(Context::Background(), 60s);
      EXPECT_TRUE(b.node->Wait(wait)) << "b did not shut down";
      cancel();
    } else if (!c.enderSends) {
      FileUpdate atB = Final(b, 30s);
      EXPECT_TRUE(atB.Failed);
      EXPECT_EQ(atB.Err, ErrLinkLost.Message());
    }
    EXPECT_TRUE(Held(to).empty()) << "the receiver kept a part of the file";
    Status d = a.node->Disconnect(Context::Background());
    ASSERT_TRUE(d) << d.error().Message();
  }
}

// Many files picked at once all arrive whole: thirty (the link used to stand still with every
// file writing at once), and more than the receiver takes at once (beyond its bound it answers
// BUSY, which the sender, sending a few at a time, never meets).
TEST(NodeNet, ManyFilesPickedAtOnceAllArriveWhole) {
  Lab lab;
  Status started = lab.Start();
  ASSERT_TRUE(started) << started.error().Message();
  struct Case {
    const char* name;
    int files;
    std::size_t size;
    std::size_t receptions;  // the receiver's bound
  } cases[] = {
      {"thirty files", 30, 1 << 20, kReceptionsAtOnce},
      {"more files than the receiver takes at once", 24, 256 << 10, kSendsAtOnce + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install a, b;
    b.receptionsAtOnce = c.receptions;
    for (Install* i : {&a, &b}) {
      Status s = i->Start(lab);
      ASSERT_TRUE(s) << s.error().Message();
    }
    ASSERT_TRUE(Link(a, b)) << "the link never came up";
    std::map<std::string, std::string> content;
    std::vector<std::thread> sends;
    for (int i = 0; i < c.files; ++i) {
      const std::string name = fmt::format("file-{:02}.bin", i);
      content[name] = Pattern(c.size, static_cast<unsigned>(i + 1));
      session::testing::PutFile(a.files.File(name), content[name]);
    }
    for (const auto& [name, bytes] : content)
      sends.emplace_back([&a, path = a.files.File(name)] {
        Status s = a.node->Send(Context::Background(), path);
        EXPECT_TRUE(s) << path << ": " << s.error().Message();
      });
    // Both sides' records are read as they come, as the window reads them.
    std::map<std::string, std::vector<FileUpdate>> sent;
    std::thread readA([&] { sent = Transfers(*a.node, c.files, 120s); });
    auto received = Transfers(*b.node, c.files, 120s);
    readA.join();
    for (auto& t : sends) t.join();
    EXPECT_EQ(sent.size(), static_cast<std::size_t>(c.files));
    ASSERT_EQ(received.size(), static_cast<std::size_t>(c.files));
    for (auto& [id, seq] : received) {
      const std::string name = seq.front().Name;
      ASSERT_TRUE(content.contains(name)) << name;
      ExpectSuccess(seq, name, static_cast<std::int64_t>(c.size), true);
      const std::string dest = b.files.File("saved-" + name);
      ASSERT_TRUE(b.node->SaveReceived(id, dest));
      EXPECT_TRUE(session::testing::GetFile(dest) == content[name]) << name << " differs";
    }
  }
}

TEST(NodeNet, TwoNodesMoveFilesBothWaysAndAThirdIdentityGetsNothing) {
  Lab lab;
  Status started = lab.Start();
  ASSERT_TRUE(started) << started.error().Message();
  Install a, b, c;
  for (Install* i : {&a, &b, &c}) {
    Status s = i->Start(lab);
    ASSERT_TRUE(s) << s.error().Message();
  }
  const std::string A = a.node->ID(), B = b.node->ID();
  // c knows a's ID; a never adds c.
  ASSERT_TRUE(c.node->AddPeer(Context::Background(), A));
  ASSERT_TRUE(a.node->AddPeer(Context::Background(), B));
  ASSERT_TRUE(b.node->AddPeer(Context::Background(), A));
  ASSERT_TRUE(a.AwaitUp(B, 90s)) << "a never saw b up";
  ASSERT_TRUE(b.AwaitUp(A, 90s)) << "b never saw a up";

  // Each node sends three files at once while the other does the same.
  struct File {
    std::string name;
    std::size_t size;
  };
  const std::vector<File> files = {{"zero.bin", 0}, {"one.bin", 1}, {"mebi.bin", 1 << 20}};
  std::map<std::string, std::string> content;  // by name, with the sender's letter
  std::vector<std::thread> sends;
  for (Install* from : {&a, &b}) {
    const std::string who = from == &a ? "a-" : "b-";
    for (const File& f : files) {
      const std::string name = who + f.name;
      content[name] = Pattern(f.size, static_cast<unsigned>(content.size() + 1));
      session::testing::PutFile(from->files.File(name), content[name]);
      sends.emplace_back([from, path = from->files.File(name)] {
        Status s = from->node->Send(Context::Background(), path);
        EXPECT_TRUE(s) << path << ": " << s.error().Message();
      });
    }
  }
  // Read as the window does while the files move; each node sent three and received three.
  std::map<std::string, std::vector<FileUpdate>> recsA;
  std::thread readA([&] { recsA = Transfers(*a.node, 6, 120s); });
  auto recsB = Transfers(*b.node, 6, 120s);
  readA.join();
  for (auto& t : sends) t.join();

  for (auto [node, recs, peerLetter] :
       {std::tuple{&a, &recsA, "b-"}, std::tuple{&b, &recsB, "a-"}}) {
    ASSERT_EQ(recs->size(), 6u);
    std::set<std::string> want;
    for (int i = 1; i <= 6; i++) want.insert("f" + std::to_string(i));
    std::set<std::string> got;
    for (auto& [id, seq] : *recs) {
      got.insert(id);
      const std::string name = seq.front().Name;
      ASSERT_TRUE(content.contains(name)) << name;
      const bool incoming = name.starts_with(peerLetter);
      ExpectSuccess(seq, name, static_cast<std::int64_t>(content[name].size()), incoming);
      if (!incoming) continue;
      const std::string dest = node->files.File("saved-" + name);
      ASSERT_TRUE(node->node->SaveReceived(id, dest));
      EXPECT_TRUE(session::testing::GetFile(dest) == content[name]) << name << " differs";
    }
    EXPECT_EQ(got, want);
  }

  // c has been trying all along: its link never came up and it cannot send; nothing of it
  // reached a.
  EXPECT_FALSE(c.AwaitUp(A, 3s));
  session::testing::PutFile(c.files.File("x"), "x");
  Status s = c.node->Send(Context::Background(), c.files.File("x"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrNotEstablished));
  EXPECT_FALSE(a.node->Files().TryPop()) << "a saw a transfer from c";
}

}  // namespace
}  // namespace wd::dropnet

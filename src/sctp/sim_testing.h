// A deterministic two-association simulation in virtual time: the cores run without threads,
// their packets cross a seeded lossy, duplicating and reordering channel, and each core draws
// its random values from a seeded source, so a run repeats exactly.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <queue>
#include <random>

#include "base/random.h"
#include "sctp/checksum.h"
#include "sctp/core.h"

namespace wd::sctp::testing {

struct ChannelParams {
  double loss = 0;
  double dup = 0;
  double reorder = 0;  // chance a packet gets an extra delay
  Duration latency = std::chrono::milliseconds(10);
  Duration reorderDelay = std::chrono::milliseconds(15);
  std::uint32_t seed = 1;
  // Each packet's delay is the latency plus a uniform share of this (drawn only when set).
  Duration jitter{};
};

class Sim {
 public:
  struct Side {
    std::unique_ptr<SeededRandom> random;
    std::unique_ptr<AssociationCore> core;
    // Everything this side has read, per stream, message by message.
    std::map<std::uint16_t, std::vector<Buffer>> received;
    std::map<std::uint16_t, StreamHandle> accepted;
    std::optional<Error> endedWith;
    bool autoRead = true;
    // A write waits until the core has sent everything queued before it (blocking writes).
    bool writePending = false;
    bool closed = false;
    // Every event the core reported, in order.
    std::vector<CoreEvent> events;
  };

  // `logs` gives each side's core a logger (silent when empty); `configure` sets the rest of
  // a side's configuration (0 for A, 1 for B).
  explicit Sim(ChannelParams ch = {}, bool aInterleave = true, bool bInterleave = true,
               std::uint32_t mtu = 1150, std::uint32_t receiveBuffer = 0,
               std::array<std::shared_ptr<LeveledLogger>, 2> logs = {},
               const std::function<void(int, CoreConfig&)>& configure = {})
      : ch_(ch), rng_(ch.seed) {
    for (int i = 0; i < 2; ++i) {
      CoreConfig cfg;
      cfg.log = logs[static_cast<std::size_t>(i)];
      cfg.mtu = mtu;
      cfg.maxReceiveBufferSize = receiveBuffer;
      cfg.enableInterleaving = i == 0 ? aInterleave : bInterleave;
      cfg.name = i == 0 ? "A" : "B";
      if (configure) configure(i, cfg);
      side_[i].random = std::make_unique<SeededRandom>(ch.seed * 2 + static_cast<unsigned>(i));
      side_[i].core = std::make_unique<AssociationCore>(cfg, *side_[i].random);
    }
  }

  // Virtual time when a simulation begins.
  static constexpr MonoTime kStart{std::chrono::seconds(1000)};

  Side& A() { return side_[0]; }
  Side& B() { return side_[1]; }
  MonoTime Now() const { return now_; }
  ChannelParams& Channel() { return ch_; }
  // Packets that crossed (or were dropped), per direction, as decoded by a spy.
  std::function<void(int from, const Packet&)> spy;
  // Sees every packet's bytes as written, before decoding.
  std::function<void(int from, const Buffer&)> rawSpy;
  // Lets a test drop chosen packets: return true to drop.
  std::function<bool(int from, const Packet&)> filter;
  // Lets a test hold chosen packets back: the extra time they take.
  std::function<Duration(int from, const Packet&)> hold;
  // Packets due at the same time reach each core as one batch (as a reader that takes every
  // waiting packet at once hands them over).
  bool batched = false;

  void Handshake() {
    A().core->StartClient(now_);
    RunUntil([&] {
      return A().core->State() == AssociationState::kEstablished &&
             B().core->State() == AssociationState::kEstablished;
    });
  }

  // Runs events until pred holds or `limit` of virtual time passes; returns pred's value.
  bool RunUntil(const std::function<bool()>& pred, Duration limit = std::chrono::seconds(600)) {
    MonoTime end = now_ + limit;
    for (int guard = 0; guard < 5'000'000; ++guard) {
      Pump();
      if (pred()) return true;
      bool busy = false;
      for (int i = 0; i < 2; ++i) busy = busy || (!Stopped(i) && side_[i].core->WantsWrite());
      if (busy) continue;
      std::optional<MonoTime> next;
      auto consider = [&](std::optional<MonoTime> t) {
        if (t && (!next || *t < *next)) next = t;
      };
      if (!net_.empty()) consider(net_.top().at);
      for (int i = 0; i < 2; ++i)
        consider(Stopped(i) ? StoppedUntil(i) : side_[i].core->NextDeadline());
      if (!next || *next > end) {
        now_ = std::max(now_, end);
        return pred();
      }
      now_ = std::max(now_, *next);
      Deliver();
      for (int i = 0; i < 2; ++i) {
        if (Stopped(i)) continue;
        auto& s = side_[i];
        s.core->FireTimers(now_);
        TakeEvents(s);
        // What reached a stopped side is taken once it runs again, after its timers.
        if (!held_[i].empty()) {
          std::vector<Buffer> held;
          held.swap(held_[i]);
          if (batched) s.core->BeginBatch();
          for (auto& b : held) Handle(i, b);
          if (batched) s.core->EndBatch();
        }
      }
    }
    return pred();
  }

  // The side's program stops from `from` until `until` (a stopped process): its timers do not
  // run and what reaches it waits. When it runs again its timers run first, late, as a timer
  // task may wake before the reader, and then it takes what waited.
  void Stop(int side, MonoTime from, MonoTime until) { stops_[side].push_back({from, until}); }
  bool Stopped(int side) const { return StoppedUntil(side).has_value(); }

  // Queues a message on a side; respects the single-pending-write rule of blocking writes
  // by returning false when it must wait.
  bool TryWrite(Side& s, std::uint16_t si, ByteView data, PayloadProtocolIdentifier ppi = 53) {
    if (s.writePending) return false;
    auto st = s.core->OpenStream(si, ppi);
    if (!st) return false;
    if (!s.core->SubmitMessage(s.core->PrepareMessage(*st, data, ppi))) return false;
    s.writePending = true;
    TakeEvents(s);
    return true;
  }

  // Moves the core's events into the side's record and acts on those that concern the
  // simulated user.
  void TakeEvents(Side& s) {
    for (auto& e : s.core->TakeEvents()) {
      if (e.kind == CoreEvent::Kind::kWritersReleased) s.writePending = false;
      if (e.kind == CoreEvent::Kind::kClosed) s.closed = true;
      s.events.push_back(std::move(e));
    }
  }

  void Pump() {
    for (int round = 0; round < 4; ++round) {
      bool any = false;
      for (int i = 0; i < 2; ++i) {
        if (Stopped(i)) continue;
        auto& s = side_[i];
        if (s.autoRead) ReadAll(s);
        if (s.core->WantsWrite()) {
          any = true;
          auto g = s.core->Gather(now_);
          TakeEvents(s);
          s.core->OnPacketsSent(g.packets.size());
          for (auto& o : g.packets) {
            if (o.checksum) StampChecksum(o.bytes);
            Send(i, std::move(o.bytes));
          }
          if (!g.keepGoing && !s.closed) s.core->Close();
          TakeEvents(s);
        }
      }
      if (!any) break;
    }
  }

  void ReadAll(Side& s) {
    while (auto st = s.core->TakeAccepted()) s.accepted[st->Id()] = *st;
    Buffer buf(70000);
    for (auto& [si, st] : s.accepted) {
      while (true) {
        auto r = s.core->ReadMessage(st, buf);
        if (!r) break;
        s.received[si].emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->n));
        if (onProgress) onProgress(now_);
      }
    }
    TakeEvents(s);
  }

  // Called whenever a side reads a whole message.
  std::function<void(MonoTime)> onProgress;

  // `bufferSize`: the capacity of the buffer the packet is received into (at least its size).
  void Inject(int to, const Packet& p, std::size_t bufferSize = 0) {
    auto b = MarshalPacket(p, true);
    ASSERT_TRUE(b);
    Handle(to, *b, bufferSize);
  }

  std::size_t PacketsSent(int from) const { return sent_[from]; }

 private:
  struct InFlight {
    MonoTime at;
    std::uint64_t seq;
    int to;
    Buffer bytes;
    bool operator>(const InFlight& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  void Send(int from, Buffer bytes) {
    ++sent_[from];
    if (rawSpy) rawSpy(from, bytes);
    // Spied packets may be kept by the test: their bytes stay alive with the simulation.
    if (spy) spied_.push_back(std::make_shared<Buffer>(bytes));
    auto decoded = UnmarshalPacket(spy ? *spied_.back() : bytes);
    Duration held{0};
    if (decoded) {
      if (spy) spy(from, *decoded);
      if (filter && filter(from, *decoded)) return;
      if (hold) held = hold(from, *decoded);
    }
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) < ch_.loss) return;
    int copies = u(rng_) < ch_.dup ? 2 : 1;
    for (int k = 0; k < copies; ++k) {
      Duration d = ch_.latency + held;
      if (u(rng_) < ch_.reorder) d += ch_.reorderDelay;
      if (ch_.jitter > Duration::zero())
        d += std::chrono::duration_cast<Duration>(ch_.jitter * u(rng_));
      net_.push({now_ + d, seq_++, 1 - from, bytes});
    }
  }

  void Handle(int to, const Buffer& bytes, std::size_t bufferSize = 0) {
    auto owner = std::make_shared<Buffer>();
    owner->reserve(std::max(bufferSize, bytes.size()));
    owner->assign(bytes.begin(), bytes.end());
    auto p = UnmarshalPacket(*owner);
    if (!p) return;
    auto& s = side_[to];
    if (s.endedWith) return;
    auto st = s.core->HandlePacket(now_, *p, owner, SharedBufferCost(*owner));
    if (!st) {
      s.endedWith = st.error();
      s.core->OnTransportClosed(st.error());
    }
    TakeEvents(s);
  }

  // The end of the side's stop that holds now, if one does.
  std::optional<MonoTime> StoppedUntil(int side) const {
    for (const auto& [from, until] : stops_[side])
      if (now_ >= from && now_ < until) return until;
    return std::nullopt;
  }

  void Deliver() {
    if (batched)
      for (auto& s : side_) s.core->BeginBatch();
    while (!net_.empty() && net_.top().at <= now_) {
      InFlight f = net_.top();
      net_.pop();
      if (Stopped(f.to))
        held_[f.to].push_back(std::move(f.bytes));
      else
        Handle(f.to, f.bytes);
    }
    if (batched)
      for (auto& s : side_) s.core->EndBatch();
  }

  ChannelParams ch_;
  std::mt19937 rng_;
  MonoTime now_{kStart};
  Side side_[2];
  std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> net_;
  std::uint64_t seq_ = 0;
  std::size_t sent_[2] = {0, 0};
  std::vector<std::shared_ptr<Buffer>> spied_;
  std::vector<std::pair<MonoTime, MonoTime>> stops_[2];
  std::vector<Buffer> held_[2];
};

inline Buffer Pattern(std::size_t n, std::uint32_t seed) {
  Buffer b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

}  // namespace wd::sctp::testing

/*
 * Drives the libnice helper program as a child process through its line protocol. Each call writes
 * one command line, then reads output lines until the reply it expects, while Note records every
 * line read on the way into credentials, candidates, states, the selected pair and queued received
 * datagrams. Since STATE and RECV events can arrive between a command and its reply, this record
 * is how WaitState and Receive find events read during earlier calls. Start returns only after
 * gathering, so a peer always has its credentials and candidates.
 */
#include "ice_libnice/nice_peer_testing.h"

#include <signal.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace wd::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Lowercase, two digits per byte, the form SEND parses; e.g. {0xde, 0xad} gives "dead".
std::string Hex(std::span<const std::uint8_t> data) {
  std::string out;
  for (std::uint8_t b : data) out += fmt::format("{:02x}", b);
  return out;
}

// Reads digit pairs from a RECV line; an odd last digit is ignored. RECV carries at most 32 bytes,
// so this never returns more, whatever the datagram's length.
std::vector<std::uint8_t> Unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    std::uint8_t b = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
    out.push_back(b);
  }
  return out;
}

}  // namespace

// The path is fixed at build time by WD_NICE_PEER_PATH.
std::string NicePeerPath() { return WD_NICE_PEER_PATH; }

Result<std::unique_ptr<NicePeer>> NicePeer::Start(NicePeerOptions opts) {
  ChildOptions co;
  co.argv = {NicePeerPath(), opts.controlling ? "--controlling" : "--controlled"};
  if (opts.aggressive) co.argv.push_back("--aggressive");
  if (opts.echo) co.argv.push_back("--echo");
  for (const std::string& a : opts.addresses) {
    co.argv.push_back("--address");
    co.argv.push_back(a);
  }
  co.netns = opts.netns;
  co.pipeStdin = true;
  co.pipeStdout = true;
  auto child = ChildProcess::Start(std::move(co));
  if (!child) return Fail(child.error());
  std::unique_ptr<NicePeer> peer(new NicePeer(std::move(*child)));
  // On the way to GATHERED, Note has stored every CREDS and CAND line, so the fields are filled
  // once this returns.
  auto done = peer->ReadUntil([](const std::string& l) { return l == "GATHERED"; }, 10s);
  if (!done)
    return Fail(fmt::format("the libnice helper did not gather: {}; it said:\n{}",
                            done.error().Message(), peer->Transcript()));
  // GATHERED can come with no CAND lines, so both fields are checked separately.
  if (peer->ufrag_.empty() || peer->candidates_.empty())
    return Fail("the libnice helper gave no credentials or candidates:\n" + peer->Transcript());
  return peer;
}

// Nothing to do if the helper has exited, e.g. after Kill. Otherwise QUIT lets it free its agent
// and exit 0, waited for at most 2 s.
NicePeer::~NicePeer() {
  if (child_->Exited()) return;
  // A helper that does not quit at once is killed by the child's destructor (by its pid).
  if (child_->WriteLine("QUIT")) (void)child_->Wait(2s);
}

// Only event lines are kept; OK, SENT, COUNT, ERR, READY and GATHERED reach only ReadUntil's
// caller. For "CREDS abc xyz", ufrag is "abc" and pwd "xyz"; with no second space, pwd is empty.
void NicePeer::Note(const std::string& line) {
  if (line.starts_with("CREDS ")) {
    const auto sp = line.find(' ', 6);
    ufrag_ = line.substr(6, sp - 6);
    pwd_ = sp == std::string::npos ? "" : line.substr(sp + 1);
  } else if (line.starts_with("CAND ")) {
    candidates_.push_back(line.substr(5));
  } else if (line.starts_with("STATE ")) {
    states_.push_back(line.substr(6));
  } else if (line.starts_with("SELECTED ")) {
    // A later selection replaces an earlier one.
    selected_ = line.substr(9);
  } else if (line.starts_with("RECV ")) {
    // Only "<length> <hex>" is queued, for Receive to take in order.
    received_.push_back(line.substr(5));
  }
}

// The time left is recomputed before each line, so a stream of unmatched lines cannot stretch the
// total past timeout.
Result<std::string> NicePeer::ReadUntil(const std::function<bool(const std::string&)>& match,
                                        std::chrono::milliseconds timeout) {
  const auto until = SteadyClock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    if (left.count() <= 0) return Fail(ErrTimeout);
    auto line = child_->ReadLine(left);
    if (!line) return Fail(line.error());
    Note(*line);
    if (match(*line)) return *line;
  }
}

Status NicePeer::SetRemote(const std::string& ufrag, const std::string& pwd,
                           const std::vector<std::string>& candidates) {
  // Each command is answered by one OK or ERR line, so the next is sent only after the last is
  // acknowledged.
  auto command = [&](const std::string& line) -> Status {
    if (auto st = child_->WriteLine(line); !st) return st;
    auto reply = ReadUntil(
        [](const std::string& l) { return l.starts_with("OK") || l.starts_with("ERR"); }, 5s);
    if (!reply) return Fail(reply.error());
    if (reply->starts_with("ERR")) return Fail(fmt::format("{} -> {}", line, *reply));
    return Ok();
  };
  if (auto st = command(fmt::format("CREDS {} {}", ufrag, pwd)); !st) return st;
  for (const std::string& c : candidates)
    if (auto st = command("CAND " + c); !st) return st;
  // START last: the helper hands the collected candidates to libnice only here.
  return command("START");
}

Status NicePeer::WaitState(const std::string& state, std::chrono::milliseconds timeout) {
  // A state Note recorded during any earlier read counts at once; otherwise lines are read until
  // "STATE " plus exactly this name.
  if (std::find(states_.begin(), states_.end(), state) != states_.end()) return Ok();
  auto got = ReadUntil([&](const std::string& l) { return l == "STATE " + state; }, timeout);
  if (!got)
    return Fail(fmt::format("libnice did not reach {}: {}; it said:\n{}", state,
                            got.error().Message(), Transcript()));
  return Ok();
}

Status NicePeer::Send(std::span<const std::uint8_t> data) {
  if (auto st = child_->WriteLine("SEND " + Hex(data)); !st) return st;
  auto reply = ReadUntil([](const std::string& l) { return l.starts_with("SENT ") || l.starts_with("ERR"); }, 5s);
  if (!reply) return Fail(reply.error());
  // Only the exact reply "SENT 1" counts as sent; an ERR such as bad hex fails too.
  if (*reply != "SENT 1") return Fail("libnice did not send: " + *reply);
  return Ok();
}

Result<unsigned> NicePeer::SendMany(unsigned count, unsigned size) {
  if (auto st = child_->WriteLine(fmt::format("SENDN {} {}", count, size)); !st) return Fail(st.error());
  // A longer limit, since the helper sends every datagram before it replies.
  auto reply = ReadUntil([](const std::string& l) { return l.starts_with("SENT ") || l.starts_with("ERR"); }, 20s);
  if (!reply) return Fail(reply.error());
  if (!reply->starts_with("SENT ")) return Fail(*reply);
  return static_cast<unsigned>(std::stoul(reply->substr(5)));
}

Result<std::vector<std::uint8_t>> NicePeer::Receive(std::chrono::milliseconds timeout,
                                                    std::size_t* length) {
  // A RECV already queued by an earlier read is used first; otherwise ReadUntil reads until one
  // arrives, which Note queues, so front() is always filled.
  if (received_.empty()) {
    auto got = ReadUntil([](const std::string& l) { return l.starts_with("RECV "); }, timeout);
    if (!got) return Fail(got.error());
  }
  const std::string line = received_.front();
  received_.erase(received_.begin());
  // The line is "<length> <hex>"; e.g. "1200" and 64 digits gives length 1200 and 32 bytes.
  const auto sp = line.find(' ');
  if (length) *length = static_cast<std::size_t>(std::stoul(line.substr(0, sp)));
  return Unhex(sp == std::string::npos ? "" : std::string_view(line).substr(sp + 1));
}

Result<std::pair<std::uint64_t, std::uint64_t>> NicePeer::Count() {
  if (auto st = child_->WriteLine("COUNT"); !st) return Fail(st.error());
  auto reply = ReadUntil([](const std::string& l) { return l.starts_with("COUNT "); }, 5s);
  if (!reply) return Fail(reply.error());
  std::uint64_t n = 0, bytes = 0;
  // Both numbers must parse, or the whole reply becomes the error text.
  if (std::sscanf(reply->c_str(), "COUNT %lu %lu", &n, &bytes) != 2) return Fail(*reply);
  return std::pair{n, bytes};
}

// SIGKILL gives the helper no chance to reply; Wait reaps it, so its pid no longer names a
// process.
Status NicePeer::Kill() {
  if (auto st = child_->Signal(SIGKILL); !st) return st;
  auto r = child_->Wait(5s);
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace wd::testing

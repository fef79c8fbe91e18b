/*
 * Starts servers on the lab's public segment: three STUN responders and a coturn process. It also
 * adds a route that makes the NAT sites' private range unreachable from the public side. Each STUN
 * socket is opened inside a lab namespace through RunIn, so it belongs there. PublicTurn picks
 * ports by binding port 0 in the public namespace, launches coturn as a child process, and polls
 * its log file until the listener line appears. Restart relaunches coturn on a new relay range
 * with a new log and user database, and Transcript joins the logs of every run.
 */
#include "netns/servers_netns_testing.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "base/udp.h"

namespace wd::netns {

using namespace std::chrono_literals;

Result<PublicStun> PublicStun::Start(NetnsLab& lab) {
  auto other = lab.AddPublicHost();
  if (!other) return Fail(other.error());
  // Two failures are possible: RunIn cannot enter the namespace, or Listen fails inside it.
  auto listen = [&](const std::string& ns,
                    AddrPort at) -> Result<std::unique_ptr<testing::StunResponder>> {
    auto sock = lab.RunIn(ns, [at] { return UdpSocket::Listen(at); });
    if (!sock) return Fail(sock.error());
    if (!*sock) return Fail(sock->error());
    return std::make_unique<testing::StunResponder>(std::move(**sock));
  };
  PublicStun s;
  auto primary = listen(lab.Public(), AddrPort(NetnsLab::PublicAddr(), 3478));
  if (!primary) return Fail(primary.error());
  s.primary = std::move(*primary);
  auto group = listen(lab.Public(), AddrPort(NetnsLab::PublicAddr(), 3479));
  if (!group) return Fail(group.error());
  s.group = std::move(*group);
  // other->second is the address AddPublicHost gave the new namespace, 203.0.113.(100+n).
  auto second = listen(other->first, AddrPort(other->second, 3478));
  if (!second) return Fail(second.error());
  s.other = std::move(*second);
  return s;
}

Result<std::unique_ptr<PublicTurn>> PublicTurn::Start(NetnsLab& lab) {
  auto installed = testing::RunCommand({"turnserver", "--version"});
  if (!installed || !WIFEXITED(installed->status) || WEXITSTATUS(installed->status) != 0)
    return Fail(Error::Wrap("coturn: turnserver is not installed", ErrTurnUnavailable));
  auto t = std::unique_ptr<PublicTurn>(new PublicTurn());
  char tmpl[] = "/tmp/wd-netns-turn-XXXXXX";
  if (!mkdtemp(tmpl)) return Fail("coturn: no temporary directory");
  t->dir_ = tmpl;
  const IPAddr ip = NetnsLab::PublicAddr();
  // Binding port 0 asks the kernel for a free port. The socket is released when p goes away, so
  // the port is not held afterwards. Any failure gives 0.
  auto free = [&]() -> std::uint16_t {
    auto p = lab.RunIn(lab.Public(), [&] { return UdpSocket::Listen(AddrPort(ip, 0)); });
    return p && *p ? (**p)->LocalAddr().Port() : 0;
  };
  const std::uint16_t port = free();
  t->relayBase_ = free();
  // The relay range runs from relayBase_ to relayBase_ + 64 inclusive, and its upper end must not
  // pass 65535.
  if (port == 0 || t->relayBase_ == 0 || t->relayBase_ + kRelayPorts > 65535)
    return Fail("coturn: no free port on the public segment");
  t->addr_ = AddrPort(ip, port);
  if (auto st = t->Launch(lab); !st) return Fail(st.error());
  return t;
}

Status PublicTurn::Restart(NetnsLab& lab) {
  child_.reset();  // killed by its pid and reaped
  // The incarnation number picks a new log file and user database file for the new coturn.
  ++incarnation_;
  // Example: base 40000 covers 40000 to 40064, so the next range is 40065 to 40129. A range that
  // would pass 65535 starts again at 1024.
  const int next = relayBase_ + kRelayPorts + 1;
  relayBase_ = next + kRelayPorts <= 65535 ? next : 1024;
  return Launch(lab);
}

Status PublicTurn::Launch(NetnsLab& lab) {
  const std::string ip = addr_.Addr().String();
  testing::ChildOptions o;
  o.argv = {"turnserver", "-n",
            "-v",  // the line that says the UDP listener is open comes only in verbose mode
            fmt::format("--listening-ip={}", ip), fmt::format("--relay-ip={}", ip),
            fmt::format("--listening-port={}", addr_.Port()),
            fmt::format("--min-port={}", relayBase_),
            fmt::format("--max-port={}", relayBase_ + kRelayPorts), "--lt-cred-mech",
            fmt::format("--user={}:{}", User, Password), "--realm=test.invalid", "--fingerprint",
            "--no-tls", "--no-dtls", "--no-tcp", "--no-tcp-relay", "--no-cli", "--no-rfc5780",
            "--no-software-attribute", fmt::format("--userdb={}/turndb{}", dir_, incarnation_),
            fmt::format("--pidfile={}/turnserver.pid", dir_),
            fmt::format("--log-file={}", Log(incarnation_)), "--simple-log", "--no-stdout-log"};
  auto child = lab.Spawn(lab.Public(), std::move(o));
  if (!child) return Fail(Error::Wrap("coturn: " + child.error().Message(), child.error()));
  child_ = std::move(*child);
  // Each pass rereads the whole log. Wait(100 ms) is both the pause between reads and the check
  // that coturn has already exited.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(Log(incarnation_));
    const std::string log(std::istreambuf_iterator<char>(in), {});
    if (log.find("UDP listener opened on") != std::string::npos) return Ok();
    if (child_->Wait(100ms)) break;  // it ended
  }
  // Reached on timeout or early exit; the message carries every log written so far.
  return Fail(Error::New("coturn did not start:\n" + Transcript()));
}

PublicTurn::~PublicTurn() {
  child_.reset();  // killed by its pid and reaped
  std::error_code ec;
  // The error_code overload does not throw, so a missing directory cannot make the destructor
  // throw.
  std::filesystem::remove_all(dir_, ec);
}

std::string PublicTurn::Log(int incarnation) const {
  return fmt::format("{}/turn{}.log", dir_, incarnation);
}

std::string PublicTurn::Transcript() const {
  std::string out;
  for (int i = 0; i <= incarnation_; ++i) {
    std::ifstream in(Log(i));
    // The "-- coturn i" headers appear only after a restart; a single run's log is returned as is.
    if (incarnation_ > 0) out += fmt::format("-- coturn {}\n", i);
    out += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

Status DropHostAddressesOnPublic(NetnsLab& lab) {
  auto routed =
      lab.Exec(lab.Public(), {"ip", "route", "add", "198.51.100.0/24", "via", "203.0.113.254"});
  if (!routed) return Fail(routed.error());
  return Ok();
}

}  // namespace wd::netns

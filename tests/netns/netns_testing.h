// Test support: small networks of Linux network namespaces, with NATs made by nftables.
//
//   WD_NETNS_LAB_OR_SKIP(lab);                         // skips unless root with `ip netns`
//   auto a = lab.AddNatSite(netns::NatKind::kCone);    // host namespace behind its own NAT
//   auto sock = lab.RunIn(a->host, [] { return UdpSocket::Listen(...); });
//
// Layout: one "public" namespace holds a bridge with 203.0.113.1/24 (servers can listen there);
// NAT number i has 203.0.113.(10+i) on that bridge (interface "wan") and 198.51.100.(16(i-1)+1)/28
// towards its host (interface "lan"), whose address is 198.51.100.(16(i-1)+2) (interface "eth0",
// default route through the NAT). Only these documentation ranges are used, only inside
// namespaces the lab made. Namespace names are unique per process and lab ("wdns<pid>-<n>-role");
// the lab deletes every namespace it made when it is destroyed (deleting a namespace removes its
// interfaces, NAT rules and conntrack state), and on creation removes namespaces that a crashed
// earlier test process left (those whose pid is gone).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/addr.h"
#include "base/error.h"
#include "process/child_process_testing.h"

namespace wd::netns {

// Not root, or no `ip netns`: tests skip.
inline const Error ErrNetnsUnavailable = Error::New("network namespaces are not available");

enum class NatKind {
  kCone,       // masquerade: keeps the source port, one mapping for every destination
  kSymmetric,  // masquerade fully-random: a new random port for every destination
};

// A host namespace behind a NAT namespace.
struct NatSite {
  std::string host;
  std::string nat;
  IPAddr hostAddr;
  IPAddr natPublicAddr;
  NatKind kind;
};

class NetnsLab {
 public:
  static Result<std::unique_ptr<NetnsLab>> Create();
  // Deletes every namespace the lab made, in reverse order.
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  // The public namespace and its own address on the public segment.
  const std::string& Public() const { return public_; }
  static IPAddr PublicAddr() { return IPAddr::V4(203, 0, 113, 1); }

  // A host namespace and a NAT namespace between it and the public segment.
  Result<NatSite> AddNatSite(NatKind kind);
  // A namespace attached to the public segment directly with the next free public address (no
  // NAT), for servers or peers with a public address.
  Result<std::pair<std::string, IPAddr>> AddPublicHost();

  // An empty namespace with loopback up; the lab deletes it.
  Result<std::string> AddNamespace(std::string_view role);
  // A veth pair between two of the lab's namespaces: `ifA` with `addrA` in `a`, `ifB` with
  // `addrB` in `b` (either address may be omitted), both up.
  Status Link(const std::string& a, const std::string& ifA, std::optional<IPPrefix> addrA,
              const std::string& b, const std::string& ifB, std::optional<IPPrefix> addrB);

  // Runs a command inside `ns` to its end; its output, or an error with the output.
  Result<std::string> Exec(const std::string& ns, std::vector<std::string> argv,
                           std::string_view input = {});
  // Forgets a NAT's mappings (`conntrack -F`), so the next datagram makes a new one.
  Status ConntrackFlush(const std::string& ns);

  // Runs `fn` on a thread of its own that has entered `ns`; sockets it opens belong to `ns` for
  // their whole life, whichever thread uses them later, and threads it starts begin in `ns`.
  // Returns fn's result (void gives Status); an error when `ns` cannot be entered.
  template <class F>
  auto RunIn(const std::string& ns, F fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      return RunInNamespace(ns, [&] { fn(); });
    } else {
      std::optional<R> out;
      Status st = RunInNamespace(ns, [&] { out.emplace(fn()); });
      return st ? Result<R>(std::move(*out)) : Result<R>(std::unexpected(st.error()));
    }
  }
  static Status RunInNamespace(const std::string& ns, const std::function<void()>& fn);

  // Starts a child process inside `ns` (options' netns is set to it).
  Result<std::unique_ptr<testing::ChildProcess>> Spawn(const std::string& ns,
                                                       testing::ChildOptions opts);

  // Every namespace the lab made, in order of making.
  const std::vector<std::string>& Namespaces() const { return made_; }

 private:
  NetnsLab() = default;
  Status MakePublic();

  std::string prefix_;
  int seq_ = 0;
  int sites_ = 0;
  int publicHosts_ = 0;
  std::string public_;
  std::vector<std::string> made_;
};

}  // namespace wd::netns

// Declares `var` as a NetnsLab&, skipping the test when namespaces are unavailable and failing
// it when making the lab fails otherwise.
#define WD_NETNS_LAB_OR_SKIP(var)                                                         \
  auto var##_made = ::wd::netns::NetnsLab::Create();                                     \
  if (!var##_made && ::wd::Is(var##_made.error(), ::wd::netns::ErrNetnsUnavailable))     \
    GTEST_SKIP() << var##_made.error().Message();                                        \
  ASSERT_TRUE(var##_made) << var##_made.error().Message();                               \
  ::wd::netns::NetnsLab& var = **var##_made

/*
 * Builds and removes the namespace lab by running `ip`, `sysctl` and `nft` through the
 * child-process helpers. Create checks for root, a working `ip netns` and nft, deletes leftovers
 * of dead processes, and then builds the public namespace with its pub0 bridge. AddNatSite and
 * AddPublicHost attach more namespaces to that bridge through veth pairs made by Link. Every
 * namespace is made by AddNamespace, which records it in made_ so the destructor can delete it.
 * RunInNamespace enters a namespace on a separate thread, so the calling thread never changes
 * namespace.
 */
#include "netns/netns_testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/task_group.h"

namespace wd::netns {
namespace {

constexpr std::string_view kPrefix = "wdns";
// Shared by every lab in the process, so two labs never get the same prefix.
std::atomic<int> labCounter{0};

// Prepends "ip" and runs the command; the result is its output, or an error that includes the
// output.
Result<std::string> Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  return testing::RunChecked(std::move(args));
}

// Namespaces left by test processes that no longer run (named wdns<pid>-...).
void RemoveOrphans() {
  DIR* dir = ::opendir("/var/run/netns");
  if (!dir) return;
  std::vector<std::string> orphans;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kPrefix)) continue;
    name.remove_prefix(kPrefix.size());
    const auto dash = name.find('-');
    // A dash at position 0 means there are no pid digits. Example: "wdns4242-00-public" yields the
    // pid text "4242".
    if (dash == std::string_view::npos || dash == 0) continue;
    const std::string pidText(name.substr(0, dash));
    // Names with non-digits before the dash are skipped before they reach std::stol.
    if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(pidText));
    // kill with signal 0 only tests whether the process exists. Only ESRCH counts as gone, so a
    // process that exists but belongs to another user (EPERM) keeps its namespaces.
    if (::kill(pid, 0) != 0 && errno == ESRCH) orphans.emplace_back(e->d_name);
  }
  ::closedir(dir);
  // Names are deleted only after the listing has been read to its end and the directory closed.
  for (const std::string& ns : orphans) (void)Ip({"netns", "del", ns});  // best effort
}

std::string Addr(IPAddr a) { return a.String(); }

}  // namespace

Result<std::unique_ptr<NetnsLab>> NetnsLab::Create() {
  // Not being root is reported as ErrNetnsUnavailable, so WD_NETNS_LAB_OR_SKIP skips the test
  // instead of failing it.
  if (::geteuid() != 0) return Fail(Error::Wrap("not running as root", ErrNetnsUnavailable));
  auto probe = testing::RunCommand({"ip", "netns", "list"});
  if (!probe || !WIFEXITED(probe->status) || WEXITSTATUS(probe->status) != 0)
    return Fail(Error::Wrap("`ip netns list` does not work", ErrNetnsUnavailable));
  // Every NAT of the lab is an nftables rule set.
  auto nft = testing::RunCommand({"nft", "--version"});
  if (!nft || !WIFEXITED(nft->status) || WEXITSTATUS(nft->status) != 0)
    return Fail(Error::Wrap("nft is not installed", ErrNetnsUnavailable));
  RemoveOrphans();
  std::unique_ptr<NetnsLab> lab(new NetnsLab());
  // Example: the first lab in pid 4242 gets the prefix "wdns4242-0", and the second gets
  // "wdns4242-1".
  lab->prefix_ = fmt::format("{}{}-{}", kPrefix, ::getpid(), labCounter.fetch_add(1));
  if (auto st = lab->MakePublic(); !st) return Fail(st.error());  // the lab deletes what it made
  return lab;
}

// Runs in reverse order of making, so the public namespace, which is made first, is deleted last.
NetnsLab::~NetnsLab() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it)
    (void)Ip({"netns", "del", *it});  // nothing more can be done in a destructor
}

Result<std::string> NetnsLab::AddNamespace(std::string_view role) {
  // seq_ counts namespaces within the lab. Example: prefix "wdns4242-0", seq 1, role "nat1" gives
  // "wdns4242-01-nat1".
  std::string name = fmt::format("{}{}-{}", prefix_, seq_++, role);
  if (auto r = Ip({"netns", "add", name}); !r) {
    // A permission refusal from ip is treated like not being root, so tests skip.
    if (r.error().Message().find("Operation not permitted") != std::string::npos)
      return Fail(Error::Wrap(r.error().Message(), ErrNetnsUnavailable));
    return Fail(r.error());
  }
  // The name is recorded as soon as the add succeeds, before loopback is brought up, so the
  // destructor still deletes it if a later step fails.
  made_.push_back(name);
  if (auto r = Ip({"-n", name, "link", "set", "lo", "up"}); !r) return Fail(r.error());
  return name;
}

Status NetnsLab::Link(const std::string& a, const std::string& ifA, std::optional<IPPrefix> addrA,
                      const std::string& b, const std::string& ifB,
                      std::optional<IPPrefix> addrB) {
  // Made directly inside the two namespaces, so the names never meet in the host's namespace.
  if (auto r = Ip({"link", "add", ifA, "netns", a, "type", "veth", "peer", "name", ifB, "netns", b});
      !r)
    return Fail(r.error());
  // Handles both ends the same way: the address is added only when one is given, and the link is
  // always set up.
  for (const auto& [ns, ifName, addr] :
       {std::tuple{a, ifA, addrA}, std::tuple{b, ifB, addrB}}) {
    if (addr)
      if (auto r = Ip({"-n", ns, "addr", "add", addr->String(), "dev", ifName}); !r)
        return Fail(r.error());
    if (auto r = Ip({"-n", ns, "link", "set", ifName, "up"}); !r) return Fail(r.error());
  }
  return Ok();
}

Status NetnsLab::MakePublic() {
  auto pub = AddNamespace("public");
  if (!pub) return Fail(pub.error());
  public_ = *pub;
  for (std::vector<std::string> args : {
           std::vector<std::string>{"-n", public_, "link", "add", "pub0", "type", "bridge"},
           std::vector<std::string>{"-n", public_, "addr", "add",
                                    IPPrefix{PublicAddr(), 24}.String(), "dev", "pub0"},
           std::vector<std::string>{"-n", public_, "link", "set", "pub0", "up"},
       })
    if (auto r = Ip(std::move(args)); !r) return Fail(r.error());
  return Ok();
}

Result<std::pair<std::string, IPAddr>> NetnsLab::AddPublicHost() {
  const int n = ++publicHosts_;
  if (n > 80) return Fail("too many public hosts");
  auto ns = AddNamespace(fmt::format("pub{}", n));
  if (!ns) return Fail(ns.error());
  const IPAddr addr = IPAddr::V4(203, 0, 113, static_cast<std::uint8_t>(100 + n));
  const std::string port = fmt::format("h{}", n);
  // The end inside the new namespace carries the address; the bridge port in the public namespace
  // needs none.
  if (auto st = Link(*ns, "eth0", IPPrefix{addr, 24}, public_, port, std::nullopt); !st)
    return Fail(st.error());
  if (auto r = Ip({"-n", public_, "link", "set", port, "master", "pub0"}); !r)
    return Fail(r.error());
  return std::pair{*ns, addr};
}

Result<NatSite> NetnsLab::AddNatSite(NatKind kind) {
  const int i = ++sites_;
  if (i > 15) return Fail("too many NAT sites");
  auto nat = AddNamespace(fmt::format("nat{}", i));
  if (!nat) return Fail(nat.error());
  auto host = AddNamespace(fmt::format("host{}", i));
  if (!host) return Fail(host.error());

  const IPAddr wan = IPAddr::V4(203, 0, 113, static_cast<std::uint8_t>(10 + i));
  const auto base = static_cast<std::uint8_t>(16 * (i - 1));
  const IPAddr gateway = IPAddr::V4(198, 51, 100, static_cast<std::uint8_t>(base + 1));
  const IPAddr hostAddr = IPAddr::V4(198, 51, 100, static_cast<std::uint8_t>(base + 2));
  const std::string port = fmt::format("n{}", i);

  if (auto st = Link(*nat, "wan", IPPrefix{wan, 24}, public_, port, std::nullopt); !st)
    return Fail(st.error());
  if (auto r = Ip({"-n", public_, "link", "set", port, "master", "pub0"}); !r)
    return Fail(r.error());
  if (auto st = Link(*nat, "lan", IPPrefix{gateway, 28}, *host, "eth0", IPPrefix{hostAddr, 28}); !st)
    return Fail(st.error());
  // The host routes everything through the NAT's lan address, and the NAT routes everything
  // through the public bridge address 203.0.113.1.
  if (auto r = Ip({"-n", *host, "route", "add", "default", "via", Addr(gateway)}); !r)
    return Fail(r.error());
  if (auto r = Ip({"-n", *nat, "route", "add", "default", "via", Addr(PublicAddr())}); !r)
    return Fail(r.error());
  // Forwarding must be on inside the NAT namespace, or the forward chain below never sees the
  // host's packets.
  if (auto r = Exec(*nat, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}); !r) return Fail(r.error());

  // Outbound from the host is masqueraded; inbound passes only for known connections, like a
  // home router. Both kinds filter by the remote address and port (conntrack). Unsolicited
  // datagrams to the NAT itself are dropped before their connection is confirmed: otherwise such
  // a stray entry takes the mapping's address pair, and the host's next datagram to that remote
  // leaves with another port (what two NATs see when their hosts open a path to each other).
  const std::string ruleset = fmt::format(
      "table ip wdnat {{\n"
      "  chain postrouting {{\n"
      "    type nat hook postrouting priority srcnat; policy accept;\n"
      "    oifname \"wan\" masquerade{}\n"
      "  }}\n"
      "  chain input {{\n"
      "    type filter hook input priority filter; policy accept;\n"
      "    iifname \"wan\" ct state new drop\n"
      "  }}\n"
      "  chain forward {{\n"
      "    type filter hook forward priority filter; policy drop;\n"
      "    iifname \"lan\" oifname \"wan\" accept\n"
      "    ct state established,related accept\n"
      "  }}\n"
      "}}\n",
      kind == NatKind::kSymmetric ? " fully-random" : "");
  // The rule set is fed to nft on stdin ("-f -") inside the NAT namespace, so table wdnat exists
  // only there. The doubled braces are fmt escapes. The only substitution appends " fully-random"
  // for the symmetric kind, which makes masquerade choose a random source port for each new
  // connection instead of keeping the host's port.
  if (auto r = Exec(*nat, {"nft", "-f", "-"}, ruleset); !r) return Fail(r.error());
  // The NAT's wan address is the site's public address.
  return NatSite{*host, *nat, hostAddr, wan, kind};
}

Result<std::string> NetnsLab::Exec(const std::string& ns, std::vector<std::string> argv,
                                   std::string_view input) {
  return testing::RunChecked(std::move(argv), input, ns);
}

Status NetnsLab::ConntrackFlush(const std::string& ns) {
  // Uses RunCommand rather than RunChecked, so a non-zero exit is not an error by itself.
  auto r = testing::RunCommand({"conntrack", "-F"}, {}, ns);
  if (!r) return Fail(r.error());
  // conntrack reports an empty table as a failure on some versions; only a missing tool matters.
  if (WIFEXITED(r->status) && WEXITSTATUS(r->status) == 127)
    return Fail("conntrack is not installed: " + r->output);
  return Ok();
}

Status NetnsLab::RunInNamespace(const std::string& ns, const std::function<void()>& fn) {
  const std::string path = "/var/run/netns/" + ns;
  // Opened before the thread starts and closed only after Wait, so the descriptor stays valid
  // while the task uses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("opening {}: {}", path, std::strerror(errno)));
  TaskGroup tasks;
  // Runs on a new thread, so the caller's thread keeps its namespace. fn runs only after setns has
  // succeeded, and the task's Status is what Wait returns.
  tasks.Spawn([&]() -> Status {
    // setns changes the network namespace of this thread only.
    if (::setns(fd, CLONE_NEWNET) != 0)
      return Fail(fmt::format("entering {}: {}", ns, std::strerror(errno)));
    fn();
    return Ok();
  });
  Status st = tasks.Wait();
  ::close(fd);
  return st;
}

Result<std::unique_ptr<testing::ChildProcess>> NetnsLab::Spawn(const std::string& ns,
                                                               testing::ChildOptions opts) {
  // Overrides any netns already set in opts.
  opts.netns = ns;
  return testing::ChildProcess::Start(std::move(opts));
}

}  // namespace wd::netns

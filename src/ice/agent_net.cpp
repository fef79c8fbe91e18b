// The agent's own sockets and the listing of the machine's addresses.
#include <cerrno>

#include "base/net_error.h"
#include "ice/agent_internal.h"

namespace wd::ice {

// Keeps each address of an up interface that passes the loopback rule, the name filter, the family
// allowed by `networkTypes` and the IP filter, in interface order.
std::vector<InterfaceAddr> localInterfaces(const std::vector<NetInterface>& ifaces,
                                           const std::function<bool(std::string_view)>& ifFilter,
                                           const std::function<bool(const IPAddr&)>& ipFilter,
                                           const std::vector<NetworkType>& networkTypes,
                                           bool includeLoopback) {
  // An empty list allows both families; a TCP type also enables its family here.
  bool v4 = networkTypes.empty(), v6 = networkTypes.empty();
  for (NetworkType t : networkTypes) {
    if (t == NetworkType::kUdp4 || t == NetworkType::kTcp4) v4 = true;
    if (t == NetworkType::kUdp6 || t == NetworkType::kTcp6) v6 = true;
  }
  std::vector<InterfaceAddr> out;
  for (const NetInterface& nif : ifaces) {
    if (!nif.up) continue;
    if (nif.loopback && !includeLoopback) continue;
    if (ifFilter && !ifFilter(nif.name)) continue;
    for (const IPPrefix& p : nif.addrs) {
      // Unmapping makes an IPv4-mapped IPv6 address count as IPv4 for the family checks.
      IPAddr ip = p.addr.Unmap();
      if (ip.IsLoopback() && !includeLoopback) continue;
      if (ip.Is6()) {
        if (!v6) continue;
        auto b = ip.As16();
        bool compat = true;
        // All of the first 12 bytes zero marks an IPv4-compatible address, which is skipped.
        for (int i = 0; i < 12; ++i) compat = compat && b[i] == 0;
        if (compat) continue;                                    // IPv4-compatible
        // fec0::/10: first byte 0xfe and the top two bits of the second byte set.
        if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) continue;    // fec0::/10, site-local
      } else if (!v4) {
        continue;
      }
      if (ipFilter && !ipFilter(ip)) continue;
      out.push_back({ip, nif.name});
    }
  }
  return out;
}

// EADDRNOTAVAIL, or its Windows code 10049.
bool IsAddrNotAvailable(const Error& err) {
  const NetOpError* e = As<NetOpError>(err);
  return e && (e->code == EADDRNOTAVAIL || e->code == 10049);
}

Result<std::unique_ptr<UdpSocket>> ListenUDPInPortRange(const IPAddr& ip, uint16_t portMin,
                                                        uint16_t portMax, RandomSource& rng,
                                                        LeveledLogger& log) {
  // Both bounds zero: the operating system picks the port.
  if (portMin == 0 && portMax == 0) return UdpSocket::Listen(AddrPort(ip, 0));
  // A zero bound falls back to 1024 or 65535. For example, portMin 5000 and portMax 5009 give span
  // 10; if the random start is 5003, the loop tries 5003 through 5009, then 5000 through 5002.
  uint32_t lo = portMin == 0 ? 1024 : portMin;
  uint32_t hi = portMax == 0 ? 65535 : portMax;
  if (hi < lo) return Fail(ErrPort);
  uint32_t span = hi - lo + 1;
  uint32_t start = lo + static_cast<uint32_t>(rng.Below(span));
  for (uint32_t i = 0; i < span; ++i) {
    uint32_t port = lo + (start - lo + i) % span;
    AddrPort a(ip, static_cast<uint16_t>(port));
    Result<std::unique_ptr<UdpSocket>> s = UdpSocket::Listen(a);
    if (s) return s;
    log.Debugf("Failed to listen {}: {}", a.String(), s.error());
    // When the address itself is unavailable, no other port can work, so the search stops with
    // that error.
    if (IsAddrNotAvailable(s.error())) return Fail(s.error());
  }
  return Fail(ErrPort);
}

Result<AddrPort> GetXORMappedAddrOnConn(PacketConn& conn, AddrPort server, Duration waitLimit,
                                        Clock& clock) {
  // The deadline bounds the whole exchange, including reads of unrelated datagrams, and is cleared
  // on every return.
  if (waitLimit > Duration::zero()) conn.SetReadDeadline(clock.Now() + waitLimit);
  stun::Message req(stun::MessageType{stun::Method::kBinding, stun::Class::kRequest});
  req.AddFingerprint();
  auto clear = [&] { conn.SetReadDeadline(std::nullopt); };
  if (Status s = conn.WriteTo(req.Bytes(), server); !s) {
    clear();
    return Fail(Error::Wrap(fmt::format("{}: {}", ErrWriteSTUNMessage.Message(), s.error().Message()),
                            ErrWriteSTUNMessage, s.error()));
  }
  std::vector<uint8_t> buf(1280);
  for (;;) {
    Result<UdpPacket> p = conn.ReadFrom(buf);
    if (!p) {
      clear();
      return Fail(p.error());
    }
    // Addresses are compared after unmapping, so a reply from the IPv4-mapped form of the server
    // still matches.
    if (p->from.Unmap().String() != server.Unmap().String()) continue;
    Result<stun::Message> m = stun::Message::Decode(std::span<const uint8_t>(buf.data(), p->n));
    // Undecodable datagrams and other transactions are skipped; reading goes on until a match or
    // the deadline.
    if (!m || m->Id() != req.Id()) continue;
    if (!(m->Type() == stun::MessageType{stun::Method::kBinding, stun::Class::kSuccess})) continue;
    clear();
    Result<AddrPort> a = m->GetXorAddress(stun::AttrType::kXorMappedAddress);
    // A success response without XOR-MAPPED-ADDRESS is an error.
    if (!a)
      return Fail(Error::Wrap(fmt::format("{}: {}", ErrGetXorMappedAddrResponse.Message(), a.error().Message()),
                              ErrGetXorMappedAddrResponse, a.error()));
    return *a;
  }
}

}  // namespace wd::ice

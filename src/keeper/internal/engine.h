// The keeper's engine: the one direct UDP socket with the ICE universal multiplexer over it, so
// that every ICE agent, every STUN probe and the answering of Binding requests for sessions not
// yet created share that socket. It also holds the credentials those early requests are answered
// with and the shared relay manager that new ICE agents use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/shared_slot.h"
#include "ice/packet_conn.h"
#include "ice/universal_mux.h"
#include "keeper/internal/probe.h"
#include "keeper/internal/relay_adapter.h"
#include "keeper/internal/relay_control.h"
#include "stun/message.h"

namespace wd::keeper::internal {

// What the engine takes from the keeper's configuration.
struct engineSettings {
  Duration ProbeDeadline = std::chrono::seconds(4);
  // Optional announcement hooks (never set by the file session).
  std::function<std::pair<std::string, bool>(const std::string& username,
                                             std::span<const std::uint8_t> value)>
      AnnounceAccept;
  // Whose traffic on the socket is traced when diagnostics are on (tracedServers of the
  // configuration).
  std::set<AddrPort> TracedServers;
  relayManagerSettings Relay;  // what newRelay builds managers with
};

// Credentials of the unknown-ufrag password resolver; replaced whole on every commit.
struct resolverCreds {
  std::string prefix;
  std::string password;
};

// Attribute that carries an announcement in an early Binding request.
inline constexpr std::uint16_t kAnnouncementAttr = 0xC002;

class engine final : public probePort {
 public:
  // Builds the engine over an already bound socket; the multiplexer starts reading at once.
  static std::unique_ptr<engine> newEngineOver(engineSettings settings,
                                               std::shared_ptr<ice::PacketConn> conn,
                                               Clock& clock = SystemClock());
  ~engine() override;

  // Installs the resolver credentials: the 16-byte credential part as unpadded standard Base64
  // (22 characters) and the password. Requests whose ufrag begins with the prefix are answered
  // with the password before the local agent for that peer exists.
  void commitCreds(std::span<const std::uint8_t, 16> part, std::string password);

  // Taps, installed once by the keeper after its other owners have started.
  void installSignalTap(std::function<void()> tap);
  void installAnnounceTap(std::function<void(const std::string& hash)> tap);

  // One STUN Binding exchange over the shared socket. The budget is the probe deadline, or the
  // time left until ctx's deadline when it has one.
  Result<probeAnswer> Probe(const Context& ctx, AddrPort server) override;

  // Closes the multiplexer (and with it the socket) and waits for its reader.
  Status close();

  const std::shared_ptr<ice::UniversalUdpMux>& mux() const { return mux_; }

  // The relay factory: a shared relay manager for one TURN server with the engine's relay
  // settings, as its relay adapter.
  Result<relayControlPtr> newRelay(AddrPort server, relayEmit emit) const;
  // newRelay as the relay owner takes it; valid while the engine lives.
  relayFactory relayFactoryFn() const;
  // The manager new ICE agents use; the keeper's manager-committed callback commits to it.
  relayManagerHolder& relayManagers() { return relayManagers_; }

  // The resolver and the unknown-ufrag handler, as the multiplexer calls them (visible for tests).
  std::optional<std::string> resolvePassword(const std::string& ufrag) const;
  void onUnknownUfrag(const std::string& ufrag, const stun::Message& m, AddrPort from);

 private:
  engine(engineSettings settings, std::shared_ptr<ice::PacketConn> conn, Clock& clock);
  void deliverAnnouncement(const stun::Message& m);

  engineSettings settings_;
  std::shared_ptr<ice::PacketConn> conn_;
  Clock& clock_;
  std::shared_ptr<ice::UniversalUdpMux> mux_;
  SharedSlot<const resolverCreds> creds_;
  SharedSlot<const std::function<void()>> signalTap_;
  SharedSlot<const std::function<void(const std::string&)>> announceTap_;
  relayManagerHolder relayManagers_;
};

// "keeper: unparseable mapped address %v" is unreachable here: the multiplexer hands back a
// decoded address. The envelope check remains.

}  // namespace wd::keeper::internal

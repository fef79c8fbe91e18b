// Starting the file session: the state file, the ledger roster, funding, the certificate, the
// signaling publisher and the keeper, in that order. Time is measured on the root context's
// clock. Tests replace the outside parts through FileSessionOptions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "session/file_session.h"
#include "session/funding.h"
#include "session/network.h"
#include "session/peer_link.h"
#include "session/session_keeper.h"
#include "session/state.h"
#include "session/store.h"

namespace wd::session {

inline constexpr const char* kStateEnv = "WDP2P_STATE";
inline constexpr const char* kDefaultStatePath = "./wdp2p.json";

// The state file of a session started with `given`: `given` itself when not empty, else the
// value of WDP2P_STATE (`env`, read once when the process started) when set and not empty, else
// "./wdp2p.json".
std::string stateFilePath(const std::string& given, const char* env);

// The start-up funding of the identity (its progress and warning lines go to `progress`).
using StartupFunding = std::function<Status(const Context& ctx, sessionStore& store,
                                            const std::vector<AddrPort>& nodes,
                                            const ProgressFunc& progress)>;

struct FileSessionOptions {
  // The installation's deployment settings: the network of a new state file and the canonical
  // seed. Unset: the settings file beside the executable.
  SettingsSource settings;
  // The source roster over the bootstrap nodes. Unset: the ledger client's voted roster.
  RosterFactory roster;
  // Unset: the product's keeper.
  KeeperFactory keeper;
  // Funding's timing; an unset canonical seed is read from `settings` at each use.
  fundingEnv funding;
  // Unset: ensureDaemonFunding with `funding`.
  StartupFunding fund;
  // The peer link's options; an unset clock is the root context's.
  LinkOptions link;
};

// Starts the session on the product's parts; the session shuts itself down when `root` ends.
Result<std::shared_ptr<FileSession>> StartFileSession(const Context& root,
                                                      const std::string& statePath,
                                                      ProgressFunc progress, LinkFunc link);

// A starter on the given parts, for tests and for callers that supply the settings themselves.
SessionStarter FileSessionStarter(FileSessionOptions options);

// This side is the client of the peer link when its key's 32 bytes are lower than the peer's,
// compared in order as unsigned values.
bool linkClient(const std::array<std::uint8_t, 32>& own, const std::array<std::uint8_t, 32>& peer);

}  // namespace wd::session

// The installation's deployment settings: the network a new state file starts with and the
// canonical seed of the shared funding outputs. They live in a settings file beside the
// executable; tests pass them directly.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/types.h"

namespace wd::session {

struct DeploymentSettings {
  std::vector<std::string> rosterBootstrap;  // ledger nodes, address:port
  std::vector<std::string> stunServers;
  std::vector<std::string> turnServers;
  std::string turnUsername = "wdp2p";
  std::string turnPassword;
  std::string canonicalSeed;  // 64 hexadecimal characters; decoded at each use, never stored
};

inline constexpr const char* kSettingsFileName = "wendrall-drop.settings.json";

// The settings file beside the running executable.
Result<std::string> DeploymentSettingsPath();

// Reads a settings file strictly: unknown members are refused, the three lists must hold
// literal address:port texts, and the TURN password must not be empty. Errors begin
// "settings: ".
Result<DeploymentSettings> LoadDeploymentSettings(const std::string& path);
// The same checks on a settings text.
Result<DeploymentSettings> ParseDeploymentSettings(std::string_view text);

// The 32 bytes of the canonical seed; the hexadecimal decoder's error unchanged.
Result<sdk::Seed> DecodeCanonicalSeed(const std::string& hex);

}  // namespace wd::session

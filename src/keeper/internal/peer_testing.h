// Records and identities for the peer side's tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ice/candidate.h"
#include "keeper/record.h"
#include "keeper/internal/facts.h"

namespace wd::keeper::testing {

using namespace wd::keeper::internal;

inline std::array<std::uint8_t, 16> Part(std::uint8_t fill) {
  std::array<std::uint8_t, 16> p;
  p.fill(fill);
  return p;
}

inline ice::CandidatePtr Host(const std::string& addr, int port) {
  ice::CandidateHostConfig c;
  c.network = "udp";
  c.address = addr;
  c.port = port;
  c.component = 1;
  return *ice::NewCandidateHost(c);
}

// A valid peer record: ufrag part filled with `fill`, a 24-character password, host candidates
// on 127.0.0.1 at the given ports.
inline Record PeerRecord(std::uint8_t fill, std::vector<int> ports = {5000},
                         std::string password = "") {
  Record r;
  r.UfragPart = Part(fill);
  r.Password = password.empty() ? std::string(23, 'p') + char('A' + fill % 26) : password;
  for (int port : ports) r.Candidates.push_back(Host("127.0.0.1", port));
  return r;
}

inline ownIdentity Identity(std::uint8_t fill, std::string password = "") {
  return ownIdentity{Part(fill),
                     password.empty() ? std::string(23, 'o') + char('A' + fill % 26) : password};
}

}  // namespace wd::keeper::testing

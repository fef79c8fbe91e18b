// The keeper's sentinel errors. Callers test them with Is(); several are wrapped with detail by
// the code that returns them, so never compare message text.
//
// Inside namespace wd::keeper, `ErrClosed` is the keeper's own "instance is closed"; the
// network's "use of closed network connection" must be written ErrConnClosed there.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace wd::keeper {

inline const Error ErrClosed = Error::New("keeper: instance is closed");

inline const Error ErrConfigPublisherMissing = Error::New("keeper: config: publisher is required");
inline const Error ErrConfigStoreMissing =
    Error::New("keeper: config: durable store is required");
inline const Error ErrConfigSTUNServers = Error::New(
    "keeper: config: at least two STUN server addresses with two distinct IPs are required");
inline const Error ErrConfigSTUNVerificationGroups =
    Error::New("keeper: config: invalid STUN verification group");
inline const Error ErrConfigTURNServers =
    Error::New("keeper: config: at least one TURN server address is required");
// Too many, zero, repeated or direct-port-colliding lane ports (an empty list is accepted).
inline const Error ErrConfigRelayLanePorts =
    Error::New("keeper: config: at least one relay lane port is required");
inline const Error ErrConfigActiveKeyZero =
    Error::New("keeper: config: a non-zero 32-byte hint authentication key is required");
inline const Error ErrConfigNodeLineageMissing =
    Error::New("keeper: config: node lineage is required");
inline const Error ErrConfigNodeLineageTooLong =
    Error::New("keeper: config: node lineage exceeds 64 bytes");
inline const Error ErrConfigTURNCredentials =
    Error::New("keeper: config: TURN credentials are required");
inline const Error ErrConfigServerAddress =
    Error::New("keeper: config: server address must be a literal IPv4 ip:port");
inline const Error ErrConfigStaticExternal =
    Error::New("keeper: config: static external address must be a literal IPv4 ip:port");
inline const Error ErrConfigDuration = Error::New("keeper: config: invalid duration");
inline const Error ErrConfigICEReceiveBufferSize =
    Error::New("keeper: config: ICE receive buffer size must not be negative");

// The error that replaces one whose text held a secret (see redactSecrets).
inline const Error errRedacted = Error::New("keeper: redacted external error");

inline const Error ErrPeerNil = Error::New("keeper: peer receiver is nil");
inline const Error ErrPeerNotComparable = Error::New("keeper: peer receiver value is not comparable");
inline const Error ErrPeerAlreadyAdded = Error::New("keeper: peer already added");
inline const Error ErrPeerUnknown = Error::New("keeper: peer not added");
inline const Error ErrPeerRecordInvalid = Error::New("keeper: invalid peer record");
inline const Error ErrPublicationStateVersion =
    Error::New("keeper: unknown publication state version");
inline const Error ErrPublicationStateCorrupt = Error::New("keeper: corrupt publication state");
inline const Error errRelayCandidateInactive =
    Error::New("keeper: relay candidate never became active");
inline const Error errRelayCandidateSuperseded =
    Error::New("keeper: relay candidate superseded before its commit");

// Replaces every occurrence of each non-empty secret in err's text by "[redacted]". When nothing
// was replaced, err comes back as it was (its causes stay testable); otherwise the result is a
// new error "keeper: redacted external error: <scrubbed text>" that wraps errRedacted only, so
// nothing of the original error (whose causes may print the secret) survives.
Error redactSecrets(const Error& err, const std::vector<std::string>& secrets);
// The same for a status: success stays success.
Status redactSecrets(const Status& status, const std::vector<std::string>& secrets);

}  // namespace wd::keeper

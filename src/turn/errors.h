// The TURN client's error values. Callers tell failures apart with Is(err, ErrX), never by text;
// the functions of this component wrap several of them with more context.
#pragma once

#include "base/error.h"

namespace wd::turn {

// Operations on a client that Close or DetachAllocation has ended.
inline const Error ErrClientClosed = Error::New("turn: client is closed");
inline const Error ErrDuplicateTransactionID =
    Error::New("turn: transaction ID is already in use by a live transaction");
// A request never answered: wrapped with the transaction's key after the last time-out.
inline const Error ErrAllRetransmissionsFailed = Error::New("turn: all retransmissions failed for");
// A retransmission that could not be written: wrapped with the key and the write error.
inline const Error ErrFailedToRetransmitTransaction =
    Error::New("turn: failed to retransmit transaction");
inline const Error ErrNoDetachableAllocation = Error::New("turn: no live allocation to detach");
inline const Error ErrNoProbeableAllocation = Error::New("turn: no live allocation to probe");
// The server has no allocation on this 5-tuple (437 to an authenticated adoption Refresh).
inline const Error ErrAllocationMismatch =
    Error::New("turn: allocation mismatch: no allocation on this five-tuple");
// A waiting request whose client closed under it.
inline const Error ErrTransactionClosed = Error::New("transaction closed");

inline const Error ErrInexactStunMessage =
    Error::New("turn: STUN message length does not match the datagram");
inline const Error ErrNilConn = Error::New("turn: conn cannot not be nil");
inline const Error ErrNilRelayedAddr = Error::New("turn: relayed address cannot be nil");
inline const Error ErrResponseWrongSource = Error::New("turn: response from unexpected source");
inline const Error ErrResponseWrongMethod =
    Error::New("turn: response method does not match request");
inline const Error ErrResponseBadFingerprint = Error::New("turn: response fingerprint invalid");
inline const Error ErrResponseBadIntegrity =
    Error::New("turn: response message integrity invalid");
inline const Error ErrResponseMissingIntegrity =
    Error::New("turn: authenticated success response has no message integrity");
// An indication or ChannelData message that did not come from the TURN server: anyone can send
// to the client's fixed port, and such a datagram could pose as relayed from any peer.
inline const Error ErrInboundWrongSource = Error::New("turn: relayed data from unexpected source");
inline const Error ErrAdoptionNeedsAuth = Error::New("turn: adoption requires an authenticated Refresh");
inline const Error ErrAlreadyListening = Error::New("turn: already listening");
inline const Error ErrOneAllocateOnly = Error::New("only one Allocate() caller is allowed");
inline const Error ErrAlreadyAllocated = Error::New("already allocated");
inline const Error ErrChannelBindNotFound = Error::New("no binding found for channel");
inline const Error ErrFailedToDecodeStun = Error::New("failed to decode STUN message");
inline const Error ErrUnexpectedStunRequest = Error::New("unexpected STUN request message");
inline const Error ErrDoubleLock = Error::New("try-lock is already locked");

// Allocation refresh and permissions.
inline const Error ErrTryAgain = Error::New("try again");
inline const Error ErrFailedToRefreshAllocation = Error::New("failed to refresh allocation");
inline const Error ErrFailedToGetLifetime =
    Error::New("failed to get lifetime from refresh response");

// The relayed connection.
inline const Error ErrAlreadyClosed = Error::New("already closed");

}  // namespace wd::turn

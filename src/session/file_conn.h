// One transferred file's stream: what the node reads and writes for one file, whatever carries it.
#pragma once

#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"

namespace wd::session {

// A write on a stream that the other end has closed: it stopped reading, and the rest of the
// bytes would go nowhere.
inline const Error ErrClosedByPeer = Error::New("the other end closed the stream");
// A read or write on a stream whose whole link has ended (either side closed it, or it broke)
// while the stream was open: the transport's own error lies beneath.
inline const Error ErrLinkEnded = Error::New("the link to the peer ended");

// One transferred file's stream over one data channel: Read and Write as a byte stream, one
// deadline for both, Close once. A read after the other end closed returns what it sent before,
// then ErrEOF; a write fails with ErrClosedByPeer. Once the link ends under an open stream, its
// reads and writes fail with ErrLinkEnded.
class FileConn : public Reader, public Writer {
 public:
  virtual Status Close() = 0;
  virtual Status SetDeadline(std::optional<MonoTime> t) = 0;
};

}  // namespace wd::session

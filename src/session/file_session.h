// The file session as the transfer node sees it: the one admitted peer, whether it can be
// reached, one outgoing stream per file sent and the streams the peer opens. Everything below
// (state file, ledger, keeper, secure link) stays behind this interface.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "session/file_conn.h"

namespace wd::session {

inline const Error ErrOwnPeerID = Error::New("that ID is this computer");
inline const Error ErrOtherPeerAdmitted =
    Error::New("disconnect the current peer before adding another");
inline const Error ErrPeerNotAdmitted = Error::New("add this peer before sending");
inline const Error ErrPeerNotReady = Error::New("the direct connection is not established");

inline constexpr std::size_t kAcceptedCapacity = 32;

// A data channel the admitted peer opened.
struct IncomingFile {
  std::string From;  // the peer's ID
  std::shared_ptr<FileConn> Conn;
};

// A start-up line ("Loading VorlaneNetwork nodes...", ...).
using ProgressFunc = std::function<void(const std::string& line)>;
// The peer link's state: the peer's ID (empty: no peer) and whether it can be reached. Called
// from the session's tasks, outside every lock of the session.
using LinkFunc = std::function<void(const std::string& peerID, bool up)>;

class FileSession {
 public:
  virtual ~FileSession() = default;

  // The own peer ID: 64 lowercase hexadecimal characters.
  virtual std::string ID() const = 0;
  // Streams the peer opened, in order; the node's acceptor reads it.
  virtual Queue<IncomingFile>& Accepted() = 0;
  // Returns once the session has shut down (its root context ended).
  virtual void Wait() = 0;

  // Admits the one peer. The same ID again succeeds and changes nothing; another ID while one
  // is admitted fails with ErrOtherPeerAdmitted.
  virtual Status AddPeer(const Context& ctx, std::string_view id) = 0;
  // Removes the peer; an ID never admitted succeeds and changes nothing.
  virtual Status RemovePeer(const Context& ctx, std::string_view id) = 0;
  // An outgoing stream to the peer once its secure link is up: ErrPeerNotAdmitted,
  // ErrPeerNotReady, or ctx's error when no link or channel came in time.
  virtual Result<std::shared_ptr<FileConn>> OpenSend(const Context& ctx, std::string_view id) = 0;
};

// Starts a session whose state file is `statePath` under `root`; the session shuts itself down
// when `root` ends. The node is given one of these, so its tests can run on a scripted session.
using SessionStarter = std::function<Result<std::shared_ptr<FileSession>>(
    const Context& root, const std::string& statePath, ProgressFunc progress, LinkFunc link)>;

}  // namespace wd::session

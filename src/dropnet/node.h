// The transfer node: the back end's one entry point. It makes sure one copy runs per user,
// points the process's line logger at "wendrall.log", starts the file session and turns what
// the session reports into the window's records, and runs the file-offer protocol both ways.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "dropnet/node_api.h"
#include "session/file_session.h"

namespace wd::dropnet {

inline const Error ErrChooseFile = Error::New("choose a file");
inline const Error ErrChannelNotOpen = Error::New("the data channel did not open");
inline const Error ErrNoAnswer = Error::New("the other computer did not answer");
inline const Error ErrNotConfirmed = Error::New("the file was not confirmed");
// The receiver closed the file's stream before confirming it: it could not store the file.
inline const Error ErrNotStored = Error::New("the other computer could not store the file");
// The sender closed the file's stream before all its bytes had come.
inline const Error ErrSenderStopped = Error::New("the other computer stopped sending the file");
// The file being sent ended before the size its offer gave: it was cut short, or replaced by a
// smaller one, while its bytes were read.
inline const Error ErrFileShrank = Error::New("the file got shorter while it was being sent");
// The link to the other computer ended mid-transfer: a disconnect, the program closed or gone
// silent on either side.
inline const Error ErrLinkLost = Error::New("the connection to the other computer was lost");

// The receptions that may run at once; a stream the peer opens beyond them is answered BUSY at
// once. Each holds a task and its stream and, once the offer is read, an open file, until its
// bytes have come or have stood still for two minutes. A drop of files is sent side by side,
// a stream each, so the bound stays far above the files a user drops at once, and well below
// the process's 1,024 open files that every reception's file counts against.
inline constexpr std::size_t kReceptionsAtOnce = 256;

// The files this node sends at once. Files dropped together are sent this many at a time, the
// others waiting their turn in the order they were given: on one link, a few files side by side
// already keep it full, and each file more only adds a writer that waits its turn on the link
// (and holds a task, a stream and a reception on the other side). Far below kReceptionsAtOnce,
// so a receiver of the same build never answers BUSY to a drop, however many files it holds.
inline constexpr std::size_t kSendsAtOnce = 4;

struct Options {
  // Starts the file session; the product's (session::StartFileSession) when empty.
  session::SessionStarter startSession;
  // The application-data folder; dropcfg::AppDir() when empty.
  std::string appDir;
  // The folder of received files; the user's own incoming folder (folders.h) when empty.
  std::string incomingDir;
  // $XDG_RUNTIME_DIR for the single-instance socket's fallback; the environment's when unset.
  std::optional<std::string> runtimeDir;
  // The clock of the link publisher, the pacing and the stream deadlines; the root context's
  // when null.
  Clock* clock = nullptr;
  // Files sent at once, and receptions run at once.
  std::size_t sendsAtOnce = kSendsAtOnce;
  std::size_t receptionsAtOnce = kReceptionsAtOnce;
};

// Runs the whole back-end start-up under `root` (which ends the node): the application-data
// folder, the single-instance guard, clearing the configured peers, the log file and the file
// session. Each start-up line goes to `progress` as it happens and onto the node's status
// queue. The node shuts down once `root` ends; Wait tells when it has.
Result<std::shared_ptr<Node>> Start(const Context& root, const StartProgress& progress,
                                    Options opt = {});

// Start with fixed options, as the window takes it.
StartFunc NodeStart(Options opt = {});

}  // namespace wd::dropnet

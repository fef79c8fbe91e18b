// What the window sees of the transfer node: its records, its two queues and its operations.
// The window holds a Node only through this interface, so it can be driven by a scripted node
// in tests and pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"

namespace wd::dropnet {

inline const Error ErrDeclined = Error::New("declined");
inline const Error ErrBusy = Error::New("busy");
inline const Error ErrAlreadyRunning = Error::New("Wendrall Drop is already running");
inline const Error ErrOwnID = Error::New("that ID is this computer");
inline const Error ErrNotEstablished = Error::New("the direct connection is not established");
inline const Error ErrNotHeld = Error::New("that file is no longer in this session");

inline constexpr std::size_t kUpdatesCapacity = 16;
inline constexpr std::size_t kFilesCapacity = 32;

// The peer link as the node last saw it. An empty ID means there is no peer.
struct Link {
  std::string ID;
  bool Up = false;
  bool operator==(const Link&) const = default;
};

// One status or link record. Start-up lines carry only Status; the one ready record carries
// ID, Ready and "Add a peer to connect"; link records carry only Link.
struct Update {
  std::string Status;
  std::string ID;
  bool Ready = false;
  std::optional<::wd::dropnet::Link> Link;
  bool operator==(const Update&) const = default;
};

// One record of one transfer: an announcement, progress, then success or failure.
struct FileUpdate {
  std::string ID;  // "f1", "f2", ...: one counter for both directions
  std::string Name;
  std::int64_t Size = 0;
  std::int64_t Done = 0;
  bool Incoming = false;
  bool Ready = false;
  bool Failed = false;
  std::string Err;
  bool operator==(const FileUpdate&) const = default;
};

// How a file lined up with Node::LineUp ended; called once, on a task of the node's that no
// longer holds a place in the node's line, so it may wait for the node: send another file, or
// wait for a file lined up after this one. A node that can start no task for its line calls it
// late: once the files waiting behind it have gone, or a task could be started after all. It
// then calls those it held back the latest first, so that none waits behind an earlier file's.
using SendDone = std::function<void(Status)>;

class Node {
 public:
  virtual ~Node() = default;

  // The own peer ID (64 lowercase hexadecimal characters).
  virtual std::string ID() const = 0;
  // Never closed by the node; the window reads each on a task of its own.
  virtual Queue<Update>& Updates() = 0;
  virtual Queue<FileUpdate>& Files() = 0;

  // Admits the peer whose ID the user typed (checked and normalised by the node).
  virtual Status AddPeer(const Context& ctx, std::string_view id) = 0;
  // Removes the peer and drops every held file.
  virtual Status Disconnect(const Context& ctx) = 0;
  // Sends one file; returns when the transfer has ended. Calls may run side by side.
  virtual Status Send(const Context& ctx, const std::string& path) = 0;
  // Lines one file up to be sent after the files lined up before it and returns at once: a
  // drop of any size takes no task and no open file per file while it waits. An error here
  // (no link, not a regular file, a name the offer refuses) comes before the file's first
  // record, and `done` is not called; otherwise the file is announced and `done` gets the
  // transfer's outcome once it has ended, as Send would return it. ctx bounds the wait and the
  // opening of the file's stream, as Send's does.
  virtual Status LineUp(const Context& ctx, const std::string& path, SendDone done) = 0;
  // Writes a held file to destPath: a temporary file beside it, flushed and closed with its
  // errors checked, renamed over destPath; only then is the held copy let go. On failure the
  // held copy stays so that saving can be tried again, and the error names destPath and why.
  virtual Status SaveReceived(std::string_view transferID, const std::string& destPath) = 0;
  // Deletes every held file.
  virtual void ReleaseReceived() = 0;
  // Returns once the node has shut down after its root context ended, or with ctx's error
  // when ctx ends first (the window bounds its wait this way).
  virtual Status Wait(const Context& ctx) = 0;
};

// Called with each start-up line as it happens, so the window can show progress while the
// node starts.
using StartProgress = std::function<void(const std::string& line)>;

// Starts a node under the root context. Start-up can take minutes; the window calls it on a
// task of its own.
using StartFunc = std::function<Result<std::shared_ptr<Node>>(const Context& root,
                                                             const StartProgress& progress)>;

}  // namespace wd::dropnet

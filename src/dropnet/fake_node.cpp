/*
 * Implements a scripted node: each Node call records itself in calls_ under mu_, then returns the
 * error the script set, or success. Send and the queued LineUp path both end in send, which runs
 * the scripted OnSend function outside the lock. Received files are held in a map. SaveReceived
 * writes one to disk through a temporary file and drops it only after the rename succeeds.
 * FakeStart wraps a node in a start function that replays start-up lines and then posts the ready
 * record.
 */
#include "dropnet/fake_node.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace wd::dropnet {

FakeNode::FakeNode(std::string ownID) : id_(std::move(ownID)) {
  // The one spawned task pops lined-up files one at a time and passes send's result to each
  // entry's done, so completions follow push order; the loop ends once Pop yields no entry.
  tasks_.Spawn([this](const Context& ctx) {
    while (Result<lined> f = line_.Pop(ctx)) f->done(send(f->ctx, f->path));
  });
}

Status FakeNode::AddPeer(const Context&, std::string_view id) {
  std::lock_guard lock(mu_);
  calls_.addPeer.emplace_back(id);
  if (addErr_) return Fail(*addErr_);
  return Ok();
}

Status FakeNode::Disconnect(const Context&) {
  std::lock_guard lock(mu_);
  calls_.disconnect++;
  // Held files are cleared before the scripted error is checked, so a failing Disconnect still
  // drops them.
  held_.clear();
  if (disconnectErr_) return Fail(*disconnectErr_);
  return Ok();
}

Status FakeNode::Send(const Context& ctx, const std::string& path) {
  {
    std::lock_guard lock(mu_);
    calls_.sent.push_back(path);
  }
  return send(ctx, path);
}

Status FakeNode::send(const Context& ctx, const std::string& path) {
  std::function<Status(const Context&, const std::string&)> fn;
  {
    std::lock_guard lock(mu_);
    // The function is copied under the lock and called after it is released, so a scripted OnSend
    // may call back into the node (calls(), OnSend) without blocking on the non-recursive mutex.
    fn = onSend_;
  }
  if (fn) return fn(ctx, path);
  return Ok();
}

Status FakeNode::LineUp(const Context& ctx, const std::string& path, SendDone done) {
  {
    std::lock_guard lock(mu_);
    // A refused path is neither recorded in sent nor handed to done, and its entry is never
    // removed, so every later LineUp of that path fails the same way.
    if (auto it = refused_.find(path); it != refused_.end()) return Fail(it->second);
    calls_.sent.push_back(path);
  }
  // TryPush does not wait: once 65536 entries are pending this fails, with the path already
  // recorded in sent.
  if (!line_.TryPush(lined{ctx, path, std::move(done)})) return Fail("the fake node's line is full");
  return Ok();
}

void FakeNode::RefuseLineUp(const std::string& path, Error err) {
  std::lock_guard lock(mu_);
  refused_.insert_or_assign(path, std::move(err));
}

Status FakeNode::SaveReceived(std::string_view transferID, const std::string& destPath) {
  std::string content;
  {
    std::lock_guard lock(mu_);
    if (saveErr_) return Fail(*saveErr_);
    auto it = held_.find(std::string(transferID));
    if (it == held_.end()) return Fail(ErrNotHeld);
    content = it->second;
  }
  // The same order a real node keeps: a temporary file beside the destination, flushed and
  // closed, then renamed over it; the held copy goes only after that.
  std::string tmp = destPath + ".part";
  // Mode 0600 keeps the partial file owner-only; O_TRUNC overwrites a ".part" left by an earlier
  // failed save.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::New(std::strerror(errno)));
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // Each step runs even after an earlier one failed, so the descriptor is always closed; ok ends
  // false if any step failed.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), destPath.c_str()) != 0) {
    // The errno text is taken before unlink, which could change errno; held_ is untouched, so the
    // same transfer can be saved again.
    std::string msg = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Fail(Error::New(msg));
  }
  // A save that fails anywhere above leaves held_ and calls_.saved unchanged.
  std::lock_guard lock(mu_);
  held_.erase(std::string(transferID));
  calls_.saved.emplace_back(transferID);
  return Ok();
}

void FakeNode::ReleaseReceived() {
  std::lock_guard lock(mu_);
  calls_.released++;
  held_.clear();
}

Status FakeNode::Wait(const Context& ctx) {
  bool hang;
  {
    std::lock_guard lock(mu_);
    hang = hang_;
  }
  // A hanging node returns only when ctx ends, with ctx's error; otherwise Wait ends when Exit
  // closes exited_ or ctx ends.
  if (hang) {
    ctx.Wait();
    return Fail(*ctx.Err());
  }
  return exited_.Wait(ctx);
}

void FakeNode::FailAddPeer(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  addErr_ = std::move(err);
}
void FakeNode::FailDisconnect(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  disconnectErr_ = std::move(err);
}
void FakeNode::FailSave(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  saveErr_ = std::move(err);
}
void FakeNode::OnSend(std::function<Status(const Context&, const std::string&)> fn) {
  std::lock_guard lock(mu_);
  onSend_ = std::move(fn);
}
void FakeNode::Hold(const std::string& transferID, std::string content) {
  std::lock_guard lock(mu_);
  held_[transferID] = std::move(content);
}

// The background context never ends, so Push waits for room while the queue is full; its result is
// discarded.
void FakeNode::Post(Update u) { (void)updates_.Push(Context::Background(), std::move(u)); }
void FakeNode::Post(FileUpdate f) { (void)files_.Push(Context::Background(), std::move(f)); }

FakeNode::Calls FakeNode::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeNode::Holds(const std::string& transferID) const {
  std::lock_guard lock(mu_);
  return held_.count(transferID) > 0;
}

StartFunc FakeStart(std::shared_ptr<FakeNode> node, std::vector<std::string> lines, Duration step,
                    std::optional<Error> err) {
  return [node, lines, step, err](const Context& ctx,
                                  const StartProgress& progress) -> Result<std::shared_ptr<Node>> {
    for (const std::string& line : lines) {
      if (progress) progress(line);
      // Unlike Post, TryPush drops the line when the queue is full.
      if (!node->Updates().TryPush(Update{.Status = line})) {
        // The queue is full: a real node would block here until the window reads it.
      }
      if (step > Duration(0)) {
        // A context that ends during the sleep fails with the sleep's error.
        if (auto s = ctx.Sleep(step); !s) return Fail(s.error());
      }
    }
    if (err) return Fail(*err);
    // Catches a context ended while step is zero, since then no sleep would notice it.
    if (ctx.IsDone()) return Fail(*ctx.Err());
    node->Post(Update{.Status = "Add a peer to connect", .ID = node->ID(), .Ready = true});
    return std::shared_ptr<Node>(node);
  };
}

}  // namespace wd::dropnet

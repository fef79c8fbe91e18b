// A transfer node driven by line commands instead of a window: what the run command shows
// without a display and what the end-to-end tests and benchmarks drive. It turns commands into
// calls of the node's interface and the node's records and call results into output lines.
//
// Commands (one per line):
//   add ID              admit the peer                -> "added ID t=MS[ link=up]" (link=up: the
//                                                        link to it is up already) | "error add: TEXT"
//   send PATH           send one file: it waits its turn in the node's line, behind the files
//                       sent before it, while other commands run
//                                                     -> "sent SIZE SECONDS MB/S PATH"
//                                                      | "send-failed PATH: TEXT"
//   save TID PATH       save a held received file     -> "saved TID SIZE SHA256 PATH"
//                                                      | "save-failed TID: TEXT"
//   release             drop every held file          -> "released"
//   disconnect          remove the peer               -> "disconnected" | "error disconnect: TEXT"
//   stats               this process's costs          -> "stats cpu_s=S rss_kb=K t=MS"
//   quit                end (as end of input does)
// Records of the node, as they come:
//   status TEXT                                 a status line from the node's ready record on (the
//                                               lines before it came as "starting" lines while
//                                               the node started)
//   link ID|- up|down t=MS [connect_ms=MS]      the peer link; connect_ms once per admitted peer,
//                                               from the add to the first "up"
//   file TID in|out KIND DONE/SIZE NAME[: ERR]  KIND: announce, progress, ready, failed
//   received TID SIZE SECONDS MB/S NAME         an incoming file complete, timed from its
//                                               announcement
// With a save folder, each received file is then saved there under its name, as "save" does,
// but never over a file already there: the name is claimed first, and when it is taken the
// file becomes "name (2).ext", "name (3).ext" and so on; the "saved" line gives the path.
// Times "t=" are milliseconds of the system's monotonic clock, the same in every process of
// the machine, so two drivers' lines can be compared.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/task_group.h"
#include "dropnet/node_api.h"

namespace wd::driver {

struct Options {
  // Where received files are saved as they complete; empty: they stay held until "save".
  std::string saveDir;
};

// Writes one output line; called from several tasks, so it must serialise its writes.
using EmitFunc = std::function<void(const std::string& line)>;

class Driver {
 public:
  // Starts reading the node's two queues under `ctx` (the node's root context, or one below it).
  Driver(const Context& ctx, std::shared_ptr<dropnet::Node> node, Options opt, EmitFunc emit);
  // Cancels and joins the driver's tasks; the node's Send calls end with the context.
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Runs one command line. False once it was "quit".
  bool Handle(std::string_view line);

 private:
  void ReadUpdates(const Context& ctx);
  void ReadFiles(const Context& ctx);
  void OnLink(const dropnet::Link& link);
  void OnFile(const dropnet::FileUpdate& f);
  void Send(const Context& ctx, const std::string& path);
  void Save(const std::string& transferID, const std::string& path);
  // Saves into the save folder under a name of its own.
  void SaveNew(const std::string& transferID, const std::string& name);
  // The "saved" line of a file the node saved at `path`.
  void ReportSaved(const std::string& transferID, const std::string& path);

  std::shared_ptr<dropnet::Node> node_;
  const Options opt_;
  const EmitFunc emit_;
  std::mutex mu_;
  // The peer last admitted through "add" and when; cleared once its link was first up.
  std::optional<std::pair<std::string, MonoTime>> adding_;
  dropnet::Link link_;  // as the node last reported it
  // When each incoming transfer was announced.
  std::map<std::string, MonoTime> incoming_;
  TaskGroup tasks_;  // last: joined before the fields above go
};

// The output line of one file record.
std::string FileLine(const dropnet::FileUpdate& f);
// Milliseconds of the monotonic clock, as the "t=" fields print them.
long long MonoMillis(MonoTime t);
// The n-th name tried for a file named `name` (n from 1): the name itself, then "a (2).txt",
// "a (3).txt", ...; the number goes before the last extension, and a name that only begins with
// a dot has none.
std::string NumberedName(std::string_view name, int n);
// SHA-256 of a file's contents, in lowercase hexadecimal.
Result<std::string> FileSha256(const std::string& path);

}  // namespace wd::driver

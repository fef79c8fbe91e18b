// Clearing of the configured peers in the state file at every start of the node.
#pragma once

#include <string>

#include "base/error.h"

namespace wd::dropcfg {

// Empties a non-empty "peers" object of the state file at `path`. A missing file, an absent or
// null "peers" and an empty object leave the file untouched. Otherwise the whole document is
// written back atomically (members in ascending byte order of their names, two-space indent, one
// final line feed, permissions 0600), every other member keeping its content. Read, decoding
// and write errors are returned unchanged; a "peers" value that is not an object is a decoding
// error. A file larger than kMaxStateFileBytes is refused unread (ErrFileTooLarge), and one
// nested deeper than kMaxStateDepth by the place of the bracket too many (ErrJsonTooDeep). A
// rewrite that would be refused so is not written (WriteStateText). Running out of memory is
// ErrNoMemory. On every error the file is as it was.
Status ForgetPeers(const std::string& path);

}  // namespace wd::dropcfg

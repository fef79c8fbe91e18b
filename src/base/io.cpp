#include "base/io.h"

namespace wd {

ReadFullResult ReadFull(Reader& r, std::span<std::uint8_t> buf) {
  ReadFullResult res;
  while (res.got < buf.size()) {
    auto n = r.Read(buf.subspan(res.got));
    if (!n) {
      res.err = n.error();
      if (Is(*res.err, ErrEOF) && res.got > 0) res.err = ErrUnexpectedEOF;
      return res;
    }
    res.got += *n;
  }
  return res;
}

}  // namespace wd

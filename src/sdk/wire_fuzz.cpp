// Feeds hostile node answers to the client's readers: answer frames, status bytes, get_utxos
// answers with the packed outputs they carry, roster documents, and packed outputs alone. The
// first byte picks the reader. What a reader accepts must be consistent: every packed output
// that unpacks packs again to an output that unpacks to the same value.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sdk/utxo.h"
#include "sdk/wire.h"

namespace {

using namespace wd;
using namespace wd::sdk;

void Check(bool ok) {
  if (!ok) std::abort();
}

class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::span<const std::uint8_t> data) : data_(data) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return 0;
    if (data_.empty()) return Fail(ErrEOF);
    std::size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
};

void CheckPacked(std::span<const std::uint8_t> in) {
  while (!in.empty()) {
    auto u = Unpack(in);
    if (!u) return;
    Check(u->consumed >= kPackedUTXOHeader && u->consumed <= in.size());
    const Decoded& d = u->utxo;
    auto again = Pack(d.version, d.value, d.lockingScriptHash, d.data);
    Check(again.has_value());
    auto back = Unpack(*again);
    Check(back && back->utxo == d && back->consumed == again->size());
    in = in.subspan(u->consumed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
    case 1: {
      // An answer frame to one of the four requests; the second byte picks which.
      if (in.empty()) break;
      std::uint8_t type = static_cast<std::uint8_t>(kMsgPush + in[0] % 4);
      BytesReader r(in.subspan(1));
      auto payload = ReadResponse(r, type);
      if (payload) Check(payload->size() <= MaxResponsePayload(type));
      break;
    }
    case 2:
      (void)OneByteStatus(in);
      break;
    case 3: {
      auto got = ParseGetUTXOsResponse(in);
      if (got) {
        (void)DecodeAll(got->packed);
        CheckPacked(got->packed);
      }
      break;
    }
    case 4: {
      auto got = ParseRosterResponse(in);
      if (got) Check(got->document.size() <= in.size());
      break;
    }
    default:
      (void)DecodeAll(in);
      CheckPacked(in);
      break;
  }
  return 0;
}

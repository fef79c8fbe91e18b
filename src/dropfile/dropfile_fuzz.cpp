// Feeds hostile bytes to the readers of the offer exchange. The first byte picks the reader and
// how many bytes each read returns, so short reads are exercised as well. An offer that reads
// back must write and read again to the same header.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/text.h"
#include "dropfile/dropfile.h"

namespace {

using namespace wd;

class BytesReader final : public Reader {
 public:
  BytesReader(std::span<const std::uint8_t> data, std::size_t step) : data_(data), step_(step) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return 0;
    if (data_.empty()) return Fail(ErrEOF);
    std::size_t n = std::min({buf.size(), data_.size(), step_});
    std::copy_n(data_.begin(), n, buf.begin());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t step_;
};

class StringWriter final : public Writer {
 public:
  Status Write(std::span<const std::uint8_t> data) override {
    out.append(data.begin(), data.end());
    return Ok();
  }
  std::string out;
};

bool HasDisguise(std::string_view name) {
  while (!name.empty()) {
    const DecodedRune d = DecodeRuneUTF8(name);
    if (dropfile::IsDisguisingRune(d.rune)) return true;
    name.remove_prefix(d.size);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::size_t step = (selector >> 3) == 0 ? 4096 : (selector >> 3);
  BytesReader r(rest, step);
  switch (selector & 7) {
    case 0: {
      auto h = dropfile::ReadHeader(r);
      if (!h) break;
      StringWriter w;
      if (!dropfile::WriteHeader(w, *h)) break;  // a header read can hold an ID we refuse to send
      std::span<const std::uint8_t> again(reinterpret_cast<const std::uint8_t*>(w.out.data()),
                                          w.out.size());
      BytesReader r2(again, 4096);
      auto h2 = dropfile::ReadHeader(r2);
      if (!h2 || h2->Name != h->Name || h2->Size != h->Size) std::abort();
      break;
    }
    case 1:
      (void)dropfile::ReadReply(r);
      break;
    case 2:
      (void)dropfile::ReadResult(r);
      break;
    case 3: {
      std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
      auto name = dropfile::CleanName(text);
      // A cleaned name is a fixed point of cleaning, no longer than the limit, and holds none of
      // the characters cleaning replaces.
      if (name && dropfile::CleanName(*name).value_or("") != *name) std::abort();
      if (name && (name->size() > dropfile::kMaxNameBytes || HasDisguise(*name))) std::abort();
      break;
    }
    default: {
      std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
      (void)dropfile::NormalizeID(text);
      break;
    }
  }
  return 0;
}

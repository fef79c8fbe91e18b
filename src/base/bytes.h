// Fixed-width integers in packets: free Get/Put functions for hot paths, a bounds-checked
// ByteReader for parsing, and writers that append to a vector or fill a fixed buffer.
//
// Failure mode of ByteReader and SpanWriter: the first out-of-bounds access marks the object
// failed; from then on every read yields zero (or an empty span) and every write is dropped.
// A parser reads all the fields it needs and tests Ok() once before using them:
//
//   ByteReader r(packet);
//   auto type = r.U16BE();
//   auto length = r.U16BE();
//   auto body = r.Bytes(length);
//   if (!r.Ok()) return Fail(ErrShortBuffer);
//
// Nothing in this header allocates except ByteWriter's growth.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace wd {

// The read-only view of bytes that every component passes: a datagram, a field, a payload.
using ByteView = std::span<const std::uint8_t>;

// ---- Free functions. Precondition: the span holds at least the bytes accessed (asserted). ----

inline std::uint16_t GetU16BE(std::span<const std::uint8_t> b) {
  assert(b.size() >= 2);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
inline std::uint32_t GetU32BE(std::span<const std::uint8_t> b) {
  assert(b.size() >= 4);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}
inline std::uint64_t GetU64BE(std::span<const std::uint8_t> b) {
  assert(b.size() >= 8);
  return (std::uint64_t{GetU32BE(b)} << 32) | GetU32BE(b.subspan(4));
}
inline std::uint16_t GetU16LE(std::span<const std::uint8_t> b) {
  assert(b.size() >= 2);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
inline std::uint32_t GetU32LE(std::span<const std::uint8_t> b) {
  assert(b.size() >= 4);
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
         (std::uint32_t{b[3]} << 24);
}
inline std::uint64_t GetU64LE(std::span<const std::uint8_t> b) {
  assert(b.size() >= 8);
  return std::uint64_t{GetU32LE(b)} | (std::uint64_t{GetU32LE(b.subspan(4))} << 32);
}

inline void PutU16BE(std::span<std::uint8_t> b, std::uint16_t v) {
  assert(b.size() >= 2);
  b[0] = static_cast<std::uint8_t>(v >> 8);
  b[1] = static_cast<std::uint8_t>(v);
}
inline void PutU32BE(std::span<std::uint8_t> b, std::uint32_t v) {
  assert(b.size() >= 4);
  b[0] = static_cast<std::uint8_t>(v >> 24);
  b[1] = static_cast<std::uint8_t>(v >> 16);
  b[2] = static_cast<std::uint8_t>(v >> 8);
  b[3] = static_cast<std::uint8_t>(v);
}
inline void PutU64BE(std::span<std::uint8_t> b, std::uint64_t v) {
  assert(b.size() >= 8);
  PutU32BE(b, static_cast<std::uint32_t>(v >> 32));
  PutU32BE(b.subspan(4), static_cast<std::uint32_t>(v));
}
inline void PutU16LE(std::span<std::uint8_t> b, std::uint16_t v) {
  assert(b.size() >= 2);
  b[0] = static_cast<std::uint8_t>(v);
  b[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutU32LE(std::span<std::uint8_t> b, std::uint32_t v) {
  assert(b.size() >= 4);
  b[0] = static_cast<std::uint8_t>(v);
  b[1] = static_cast<std::uint8_t>(v >> 8);
  b[2] = static_cast<std::uint8_t>(v >> 16);
  b[3] = static_cast<std::uint8_t>(v >> 24);
}
inline void PutU64LE(std::span<std::uint8_t> b, std::uint64_t v) {
  assert(b.size() >= 8);
  PutU32LE(b, static_cast<std::uint32_t>(v));
  PutU32LE(b.subspan(4), static_cast<std::uint32_t>(v >> 32));
}

// ---- ByteReader: a cursor over borrowed bytes; the span must outlive the reader and the
// sub-spans it hands out. ----
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint8_t U8() { return Take(1) ? data_[pos_ - 1] : 0; }
  std::uint16_t U16BE() { return Take(2) ? GetU16BE(data_.subspan(pos_ - 2)) : 0; }
  std::uint32_t U32BE() { return Take(4) ? GetU32BE(data_.subspan(pos_ - 4)) : 0; }
  std::uint64_t U64BE() { return Take(8) ? GetU64BE(data_.subspan(pos_ - 8)) : 0; }
  std::uint16_t U16LE() { return Take(2) ? GetU16LE(data_.subspan(pos_ - 2)) : 0; }
  std::uint32_t U32LE() { return Take(4) ? GetU32LE(data_.subspan(pos_ - 4)) : 0; }
  std::uint64_t U64LE() { return Take(8) ? GetU64LE(data_.subspan(pos_ - 8)) : 0; }

  // The next n bytes as a sub-span of the input (empty on failure).
  std::span<const std::uint8_t> Bytes(std::size_t n) {
    return Take(n) ? data_.subspan(pos_ - n, n) : std::span<const std::uint8_t>{};
  }
  // Copies the next out.size() bytes into out (zero-filled on failure).
  void CopyTo(std::span<std::uint8_t> out);
  void Skip(std::size_t n) { Take(n); }
  // Everything not yet read, consuming it.
  std::span<const std::uint8_t> Rest() { return Bytes(Remaining()); }

  // The unread bytes without consuming them.
  std::span<const std::uint8_t> Peek() const { return data_.subspan(pos_); }
  std::size_t Remaining() const { return data_.size() - pos_; }
  std::size_t Offset() const { return pos_; }
  bool Empty() const { return pos_ == data_.size(); }
  // False once any read ran past the end; stays false.
  bool Ok() const { return ok_; }

 private:
  bool Take(std::size_t n) {
    if (!ok_ || n > data_.size() - pos_) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// ---- ByteWriter: appends to a vector it owns; never fails. ----
class ByteWriter {
 public:
  ByteWriter() = default;
  // Continues after the bytes already in `initial` (pass a cleared vector to reuse its capacity).
  explicit ByteWriter(std::vector<std::uint8_t> initial) : buf_(std::move(initial)) {}

  void Reserve(std::size_t n) { buf_.reserve(n); }
  void U8(std::uint8_t v) { buf_.push_back(v); }
  void U16BE(std::uint16_t v) { PutU16BE(Grow(2), v); }
  void U32BE(std::uint32_t v) { PutU32BE(Grow(4), v); }
  void U64BE(std::uint64_t v) { PutU64BE(Grow(8), v); }
  void U16LE(std::uint16_t v) { PutU16LE(Grow(2), v); }
  void U32LE(std::uint32_t v) { PutU32LE(Grow(4), v); }
  void U64LE(std::uint64_t v) { PutU64LE(Grow(8), v); }
  void Bytes(std::span<const std::uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void Zeros(std::size_t n) { buf_.resize(buf_.size() + n, 0); }

  // Patches an earlier position, e.g. a length field written before the body. Precondition:
  // the position lies within what was written (asserted).
  void PutU16BEAt(std::size_t offset, std::uint16_t v) { PutU16BE(At(offset, 2), v); }
  void PutU32BEAt(std::size_t offset, std::uint32_t v) { PutU32BE(At(offset, 4), v); }

  std::size_t Size() const { return buf_.size(); }
  std::span<const std::uint8_t> Data() const { return buf_; }
  std::vector<std::uint8_t> Take() { return std::move(buf_); }

 private:
  std::span<std::uint8_t> Grow(std::size_t n) {
    buf_.resize(buf_.size() + n);
    return std::span<std::uint8_t>(buf_).last(n);
  }
  std::span<std::uint8_t> At(std::size_t offset, std::size_t n) {
    assert(offset <= buf_.size() && n <= buf_.size() - offset);
    return std::span<std::uint8_t>(buf_).subspan(offset, n);
  }

  std::vector<std::uint8_t> buf_;
};

// ---- SpanWriter: fills a fixed buffer. A write that does not fit marks the writer failed and
// writes nothing (not even the part that would fit); later writes are dropped. ----
class SpanWriter {
 public:
  explicit SpanWriter(std::span<std::uint8_t> out) : out_(out) {}

  void U8(std::uint8_t v) {
    if (auto s = Take(1); !s.empty()) s[0] = v;
  }
  void U16BE(std::uint16_t v) {
    if (auto s = Take(2); !s.empty()) PutU16BE(s, v);
  }
  void U32BE(std::uint32_t v) {
    if (auto s = Take(4); !s.empty()) PutU32BE(s, v);
  }
  void U64BE(std::uint64_t v) {
    if (auto s = Take(8); !s.empty()) PutU64BE(s, v);
  }
  void U16LE(std::uint16_t v) {
    if (auto s = Take(2); !s.empty()) PutU16LE(s, v);
  }
  void U32LE(std::uint32_t v) {
    if (auto s = Take(4); !s.empty()) PutU32LE(s, v);
  }
  void U64LE(std::uint64_t v) {
    if (auto s = Take(8); !s.empty()) PutU64LE(s, v);
  }
  void Bytes(std::span<const std::uint8_t> b);
  void Zeros(std::size_t n);

  // Bytes written so far (the prefix of the buffer).
  std::size_t Size() const { return pos_; }
  std::span<std::uint8_t> Written() const { return out_.first(pos_); }
  std::size_t Remaining() const { return out_.size() - pos_; }
  // False once a write did not fit; stays false.
  bool Ok() const { return ok_; }

 private:
  // Returns the n bytes to fill, or an empty span on failure (n == 0 also gives an empty span,
  // which is harmless: nothing is written).
  std::span<std::uint8_t> Take(std::size_t n) {
    if (!ok_ || n > out_.size() - pos_) {
      ok_ = false;
      return {};
    }
    pos_ += n;
    return out_.subspan(pos_ - n, n);
  }

  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace wd

/*
 * Checks that sentinels are found through wraps and joins by identity, not text; that payloads are
 * found through a wrap; that an Error formats as its message; and that ReadFull reports partial
 * reads and maps end of stream.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/io.h"

namespace wd {
namespace {

struct CodePayload {
  int code;
};

const Error ErrSample = Error::New("sample");

TEST(Error, IsFindsSentinelsAnywhereInTheCauseTree) {
  Error wrapped = Error::Wrap("outer: sample", ErrSample);
  Error twice = Error::Wrap("a and b", Error::New("other"), wrapped);
  // Here the sentinel is three levels down: joined, then twice, then wrapped, then ErrSample.
  Error joined = Error::Join({Error::New("node 1: x"), twice});

  struct Case {
    const char* name;
    Error err;
    bool isSample;
  };
  for (const Case& c : {Case{"itself", ErrSample, true}, Case{"wrapped", wrapped, true},
                        Case{"second of two causes", twice, true},
                        Case{"inside a join", joined, true},
                        Case{"same text, other identity", Error::New("sample"), false}}) {
    EXPECT_EQ(Is(c.err, ErrSample), c.isSample) << c.name;
  }
  // Only the members' own messages are joined, in order; twice's causes add nothing.
  EXPECT_EQ(joined.Message(), "node 1: x\na and b");
}

TEST(Error, AsFindsTypedPayloadDepthFirst) {
  Error coded = Error::WithPayload("kv: 1004", CodePayload{1004});
  Error outer = Error::Wrap("publish: kv: 1004", coded);
  ASSERT_NE(As<CodePayload>(outer), nullptr);
  EXPECT_EQ(As<CodePayload>(outer)->code, 1004);
  // No payload of type int exists anywhere in the tree.
  EXPECT_EQ(As<int>(outer), nullptr);
}

TEST(Error, FormatsAsItsMessage) {
  EXPECT_EQ(fmt::format("x: {}", ErrUnexpectedEOF), "x: unexpected EOF");
}

// Hands out at most chunk bytes per call, so ReadFull must loop.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return 0;
    if (pos_ == data_.size()) return Fail(ErrEOF);
    std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

TEST(ReadFull, ReportsWhatArrivedAndMapsEndOfStream) {
  struct Case {
    std::string data;
    std::size_t want;
    std::size_t got;
    const Error* err;
  };
  // With chunk 2, "abc" arrives as 2 then 1 byte before ErrEOF, so the partial read becomes
  // ErrUnexpectedEOF with got 3, while empty data gives plain ErrEOF.
  for (const Case& c : {Case{"abcdef", 6, 6, nullptr}, Case{"abcdef", 4, 4, nullptr},
                        Case{"abc", 6, 3, &ErrUnexpectedEOF}, Case{"", 6, 0, &ErrEOF}}) {
    ChunkReader r(c.data, 2);
    std::vector<std::uint8_t> buf(c.want);
    ReadFullResult res = ReadFull(r, buf);
    EXPECT_EQ(res.got, c.got) << c.data;
    if (c.err == nullptr) {
      EXPECT_FALSE(res.err.has_value());
    } else {
      ASSERT_TRUE(res.err.has_value());
      EXPECT_TRUE(Is(*res.err, *c.err)) << res.err->Message();
    }
  }
}

}  // namespace
}  // namespace wd

/*
 * Checks the offer protocol against scripted streams, mostly through tables of inputs paired with
 * the value or the error expected. ScriptedReader serves a fixed string in pieces of a chosen
 * size, then fails with a chosen error. It records how many reads were made and the largest buffer
 * it filled, and Rest shows what a reader left behind. RecordingWriter keeps each Write as its own
 * string, so tests can count writes, and it can be made to fail. Errors are matched with Is
 * against the sentinels declared in the header, and some tests also compare their message text.
 */
#include "dropfile/dropfile.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace wd::dropfile {
namespace {

// kID is already in normalized form; kIDUpper holds upper-case letters, so NormalizeID must
// lower-case it while ReadHeader and WriteHeader pass it through unchanged.
const std::string kID(64, 'a');
const std::string kIDUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// Serves `data` at most `piece` bytes per Read, then fails with `end`.
class ScriptedReader final : public Reader {
 public:
  // A piece of SIZE_MAX bounds each read only by the buffer and the data left; an `end` other than
  // ErrEOF lets a test check that a stream error passes through unchanged.
  explicit ScriptedReader(std::string data, std::size_t piece = SIZE_MAX, Error end = ErrEOF)
      : data_(std::move(data)), piece_(piece), end_(std::move(end)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // Counted before any check, so calls with an empty buffer and the failing call at the end
    // count too; ZeroBytesDoesNotRead relies on this to show that no Read was made.
    ++reads;
    if (buf.empty()) return 0;
    // Once every byte is served, each later call fails with the same `end` error.
    if (pos_ == data_.size()) return Fail(end_);
    std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    // Updated only on reads that deliver bytes. readLine must keep this at 1, and CopyExact must
    // keep it at or below its 32768-byte buffer.
    maxAsked = std::max(maxAsked, buf.size());
    return n;
  }
  // The bytes not yet read, used to prove that a reader took nothing past its line or past n.
  std::string Rest() const { return data_.substr(pos_); }
  int reads = 0;
  std::size_t maxAsked = 0;

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t piece_;
  Error end_;
};

class RecordingWriter final : public Writer {
 public:
  Status Write(std::span<const std::uint8_t> data) override {
    // While failWith is set, every Write fails and records nothing, so `writes` stays empty.
    if (failWith) return Fail(*failWith);
    writes.emplace_back(data.begin(), data.end());
    return Ok();
  }
  // The writes joined in order, as the far end of the stream would receive them.
  std::string All() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;
  std::optional<Error> failWith;
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A case with no `want` must fail with `err`, which defaults to ErrInvalidName. The cases show the
// order of checks. Invalid UTF-8, NUL, CR and LF inside the name are refused before the length is
// checked. The length limit applies to the name before replacement. Tab and other disguising
// characters then become one "_" each.
TEST(CleanName, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: error
    Error err = ErrInvalidName;
  };
  const std::vector<Case> cases = {
      {"report.pdf", "report.pdf"},
      {"C:\\Users\\me\\report.pdf", "report.pdf"},
      {"dir/", "dir"},
      {"a/b/c.txt", "c.txt"},
      {"dir//", "dir"},
      {"  spaced name.txt \t", "spaced name.txt"},
      {"\u3000wide\u00a0", "wide"},   // Unicode white space trimmed too
      {"caf\u00e9 \u65e5\u672c.txt", "caf\u00e9 \u65e5\u672c.txt"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {" .. ", std::nullopt},
      {"/", std::nullopt},
      {"////", std::nullopt},
      {"\\\\", std::nullopt},
      {"a/..", std::nullopt},
      {"bad\xff.txt", std::nullopt},
      {"bad\xc0\xaf.txt", std::nullopt},  // overlong form
      {std::string("nul\0.txt", 8), std::nullopt},
      {"cr\r.txt", std::nullopt},
      {"lf\n.txt", std::nullopt},
      {Repeat('x', 180), Repeat('x', 180)},
      {"dir/" + Repeat('x', 180), Repeat('x', 180)},
      {Repeat('x', 181), std::nullopt, ErrNameTooLong},
      {"  " + Repeat('x', 180) + "  ", Repeat('x', 180)},
      // Forbidden characters are reported before the length.
      {Repeat('x', 100) + "\r" + Repeat('x', 100), std::nullopt, ErrInvalidName},
      {Repeat('x', 200) + "\r", std::nullopt, ErrNameTooLong},  // trailing CR is white space
      {Repeat('\xe6', 300), std::nullopt, ErrInvalidName},
      // Characters that would act on a terminal, or reorder, hide or break the line of what is
      // shown, become "_", each one byte, whatever its length was; their neighbours are kept.
      {"\x1b[31mred\x1b[0m.txt", "_[31mred_[0m.txt"},
      {"evil\u202etxt.exe", "evil_txt.exe"},
      {"tab\tin\x01\x1f~\x7f.txt", "tab_in__~_.txt"},
      {"c1\u0080\u0085\u009f\u00a0x", "c1___\u00a0x"},  // NEL and NBSP are white space
      {"a\u200d\u200e\u200f\u2010b", "a___\u2010b"},
      {"a\u2029\u202a\u202b\u202c\u202d\u202e\u202fb", "a______\u202fb"},
      {"a\u2065\u2066\u2067\u2068\u2069\u206ab", "a\u2065____\u206ab"},
      {"a\u061b\u061c\u061db", "a\u061b_\u061db"},           // Arabic letter mark
      {"a\u200a\u200b\u200c\u200db", "a\u200a___b"},         // the zero-width ones
      {"a\u2027\u2028\u2029b", "a\u2027__b"},                 // line and paragraph separators
      {"a\ufefe\ufeff\uff00b", "a\ufefe_\uff00b"},
      {"\ufeffreport\u200b.pdf", "_report_.pdf"},            // not white space: kept to replace
      {"\u2028name\u2029", "name"},                          // white space: trimmed first
      {" \x01 ", "_"},
      {"dir\x1b/\x1b", "_"},
      // The refusals still come first, and the length is that of the name as given.
      {"a\x1b\nb", std::nullopt, ErrInvalidName},
      {"\x1b\xff", std::nullopt, ErrInvalidName},
      {Repeat('\x1b', 180), Repeat('_', 180)},
      {[] {
         // 60 copies of the three-byte U+202E make 180 bytes, exactly kMaxNameBytes, so the name
         // is accepted and shrinks to 60 underscores.
         std::string s;
         for (int i = 0; i < 60; i++) s += "\u202e";
         return s;
       }(),
       Repeat('_', 60)},
      {[] {
         // 61 three-byte copies make 183 bytes. This is refused as too long, although the 61
         // underscores it would become are well under the limit.
         std::string s;
         for (int i = 0; i < 61; i++) s += "\u2066";
         return s;
       }(),
       std::nullopt, ErrNameTooLong},
      {Repeat("\u061c", 90), Repeat('_', 90)},
      {Repeat("\u061c", 91), std::nullopt, ErrNameTooLong},
      {Repeat("\ufeff", 60), Repeat('_', 60)},
      {Repeat("\u200b", 61), std::nullopt, ErrNameTooLong},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the control and invalid bytes, so a failing case prints readably.
    SCOPED_TRACE(testing::Message() << "input: " << testing::PrintToString(c.in));
    auto got = CleanName(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      // The streamed value is evaluated only when the assertion fails, that is when a refused name
      // came back cleaned, and it shows what came back.
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(Is(got.error(), c.err)) << got.error().Message();
    }
  }
}

// Every refusal must be ErrInvalidID with its exact text. The case with a space in the middle
// shows that only white space at the ends is trimmed.
TEST(NormalizeID, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {kID, kID},
      {kIDUpper, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
      {"  \t" + kID + "\n", kID},
      {kID.substr(1), std::nullopt},      // odd length
      {kID.substr(2), std::nullopt},      // 31 bytes
      {kID + "aa", std::nullopt},         // 33 bytes
      {kID.substr(1) + "g", std::nullopt},
      {"0x" + kID.substr(2), std::nullopt},
      {kID.substr(0, 32) + " " + kID.substr(32), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: " << c.in);
    auto got = NormalizeID(c.in);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), ErrInvalidID));
      EXPECT_EQ(got.error().Message(), "enter the 64-character VorlaneNetwork ID");
    }
  }
}

// Traced with limit 3: "a\r\rc\n" keeps 2 bytes and drops 2 CRs. All CRs but one count, so 2 + 1 =
// 3, which fits. "a\r\rcd\n" gives 3 + 1 = 4, which is refused. 4096 CRs exceed the limit before
// any byte is kept. A plain EOF inside a line becomes ErrUnexpectedEOF, while any other stream
// error is returned as it is.
TEST(ReadLine, LimitsCarriageReturnsAndEnds) {
  const Error broken = Error::New("connection reset");
  struct Case {
    std::string in;
    std::size_t limit;
    std::optional<std::string> want;
    Error err = ErrUnexpectedEOF;
    Error end = ErrEOF;
  };
  const std::vector<Case> cases = {
      {"abc\n", 8, "abc"},
      {"\n", 8, ""},
      {"a\rb\r\n", 8, "ab"},
      {"abc\r\n", 3, "abc"},  // a line of exactly the limit may end in CR LF
      {"a\r\rc\n", 3, "ac"},
      {"a\r\rcd\n", 3, std::nullopt, ErrLineTooLong},  // dropped CRs count, all but one
      {std::string(4096, '\r') + "abc\n", 3, std::nullopt, ErrLineTooLong},
      {"12345678\n", 8, "12345678"},
      {"123456789\n", 8, std::nullopt, ErrLineTooLong},
      {"", 8, std::nullopt, ErrUnexpectedEOF},
      {"abc", 8, std::nullopt, ErrUnexpectedEOF},
      {"abc", 8, std::nullopt, broken, broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: " << c.in);
    // The whole input is on offer at each read, so only readLine's own one-byte requests keep it
    // from taking more than its line.
    ScriptedReader r(c.in, SIZE_MAX, c.end);
    auto got = readLine(r, c.limit);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), c.err)) << got.error().Message();
    }
  }
}

TEST(ReadLine, LeavesWhatFollowsTheLineInTheStream) {
  ScriptedReader r("OK\nRAW BYTES");
  ASSERT_EQ(readLine(r, 8).value(), "OK");
  EXPECT_EQ(r.Rest(), "RAW BYTES");
  // Each read asked for one byte, so the bytes after the LF stay in the stream for whoever reads
  // next.
  EXPECT_EQ(r.maxAsked, 1u);
}

// Joins the four parts with `eol` after each and checks nothing, so tests can build malformed
// offers as easily as good ones.
std::string Offer(std::string_view magic, std::string_view id, std::string_view name,
                  std::string_view size, std::string_view eol = "\n") {
  std::string s;
  for (auto part : {magic, id, name, size}) {
    s.append(part);
    s.append(eol);
  }
  return s;
}

// `err` defaults to ErrUnrecognizedOffer, used for a wrong magic, ID or size on a line that fits
// its limit. For example, 64 W bytes fit kMagicLineLimit and are refused as unrecognized, while 65
// W bytes give ErrLineTooLong. An ID line of 16 spaces plus 64 digits is 80 bytes, exactly
// kIDLineLimit, and 17 spaces exceed it. A name line of 19 spaces plus 181 bytes fits the 200-byte
// line limit but trims to 181, so it fails with ErrNameTooLong.
TEST(ReadHeader, Table) {
  struct Case {
    std::string what;
    std::string in;
    std::optional<Header> want;
    Error err = ErrUnrecognizedOffer;
  };
  // Equal to kMaxSize, so it is accepted, while 34359738369 is refused.
  const std::string big = "34359738368";
  const std::vector<Case> cases = {
      {"plain", Offer("WENDRALL-DROP/1", kID, "a.txt", "12"), Header{kID, "a.txt", 12}},
      {"crlf", Offer("WENDRALL-DROP/1", kID, "a.txt", "12", "\r\n"), Header{kID, "a.txt", 12}},
      {"cr inside a line", Offer("WENDRALL-\rDROP/1", kID, "a.t\rxt", "1\r2"),
       Header{kID, "a.txt", 12}},
      {"upper-case id is kept as read", Offer("WENDRALL-DROP/1", kIDUpper, "a", "0"),
       Header{kIDUpper, "a", 0}},
      {"id with spaces kept as read", Offer("WENDRALL-DROP/1", " " + kID + " ", "a", "0"),
       Header{" " + kID + " ", "a", 0}},
      {"name is cleaned", Offer("WENDRALL-DROP/1", kID, "C:\\x\\ y.bin ", "1"),
       Header{kID, "y.bin", 1}},
      {"largest size", Offer("WENDRALL-DROP/1", kID, "a", big), Header{kID, "a", 34359738368}},
      {"plus sign", Offer("WENDRALL-DROP/1", kID, "a", "+12"), Header{kID, "a", 12}},
      {"leading zeros", Offer("WENDRALL-DROP/1", kID, "a", "0012"), Header{kID, "a", 12}},
      {"name of 180 bytes", Offer("WENDRALL-DROP/1", kID, Repeat('n', 180), "1"),
       Header{kID, Repeat('n', 180), 1}},
      {"size above 32 GiB", Offer("WENDRALL-DROP/1", kID, "a", "34359738369"), std::nullopt},
      {"negative size", Offer("WENDRALL-DROP/1", kID, "a", "-1"), std::nullopt},
      {"size overflows int64", Offer("WENDRALL-DROP/1", kID, "a", "99999999999999999999"),
       std::nullopt},
      {"size with a space", Offer("WENDRALL-DROP/1", kID, "a", " 1"), std::nullopt},
      {"empty size", Offer("WENDRALL-DROP/1", kID, "a", ""), std::nullopt},
      {"wrong magic", Offer("WENDRALL-DROP/2", kID, "a", "1"), std::nullopt},
      {"lower-case magic", Offer("wendrall-drop/1", kID, "a", "1"), std::nullopt},
      {"64-byte first line", Offer(Repeat('W', 64), kID, "a", "1"), std::nullopt},
      {"65-byte first line", Offer(Repeat('W', 65), kID, "a", "1"), std::nullopt,
       ErrLineTooLong},
      {"lines of their limits ending in CR LF",
       Offer("WENDRALL-DROP/1", Repeat(' ', 16) + kID, "a", Repeat('0', 31) + "7", "\r\n"),
       Header{Repeat(' ', 16) + kID, "a", 7}},
      {"short id", Offer("WENDRALL-DROP/1", kID.substr(2), "a", "1"), std::nullopt},
      {"id line over 80", Offer("WENDRALL-DROP/1", Repeat(' ', 17) + kID, "a", "1"),
       std::nullopt, ErrLineTooLong},
      {"bad name", Offer("WENDRALL-DROP/1", kID, "..", "1"), std::nullopt, ErrInvalidName},
      {"name line of 200, trimmed to 181",
       Offer("WENDRALL-DROP/1", kID, Repeat(' ', 19) + Repeat('n', 181), "1"), std::nullopt,
       ErrNameTooLong},
      {"name line of 201", Offer("WENDRALL-DROP/1", kID, Repeat('n', 201), "1"), std::nullopt,
       ErrLineTooLong},
      {"size line of 33", Offer("WENDRALL-DROP/1", kID, "a", Repeat('0', 32) + "1"),
       std::nullopt, ErrLineTooLong},
      {"size line of 32", Offer("WENDRALL-DROP/1", kID, "a", Repeat('0', 31) + "7"),
       Header{kID, "a", 7}},
      {"ends inside the offer", "WENDRALL-DROP/1\n" + kID + "\na", std::nullopt,
       ErrUnexpectedEOF},
      {"empty stream", "", std::nullopt, ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedReader r(c.in);
    auto got = ReadHeader(r);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), c.err)) << got.error().Message();
    }
  }
}

TEST(ReadHeader, LeavesTheFileBytesInTheStream) {
  // Four header lines followed by the file bytes, which ReadHeader must leave unread.
  ScriptedReader r(Offer("WENDRALL-DROP/1", kID, "a", "4") + "DATA");
  ASSERT_TRUE(ReadHeader(r));
  EXPECT_EQ(r.Rest(), "DATA");
}

TEST(WriteHeader, WritesTheOfferInOneWrite) {
  RecordingWriter w;
  // The ID keeps its upper case on the wire and the name loses its directory part. The largest
  // allowed size is written in plain decimal, and all four lines go in a single Write.
  ASSERT_TRUE(WriteHeader(w, Header{kIDUpper, "dir\\photo.jpg", 34359738368}));
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.writes[0], "WENDRALL-DROP/1\n" + kIDUpper + "\nphoto.jpg\n34359738368\n");

  ScriptedReader r(w.All());
  EXPECT_EQ(ReadHeader(r).value(), (Header{kIDUpper, "photo.jpg", 34359738368}));
}

// Negative sizes, INT64_MIN included, are reported as ErrTooLarge just like sizes above 32 GiB. In
// every case the writer must stay empty.
TEST(WriteHeader, RefusesBeforeWriting) {
  struct Case {
    Header h;
    Error err;
  };
  const std::vector<Case> cases = {
      {{kID, "a", -1}, ErrTooLarge},
      {{kID, "a", 34359738369}, ErrTooLarge},
      {{kID, "a", INT64_MIN}, ErrTooLarge},
      {{"nope", "a", 1}, ErrInvalidID},
      {{kID, "..", 1}, ErrInvalidName},
      {{kID, Repeat('n', 181), 1}, ErrNameTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Message());
    RecordingWriter w;
    auto st = WriteHeader(w, c.h);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), c.err));
    EXPECT_TRUE(w.writes.empty());
  }
}

// An ID with surrounding white space passes the check; the line on the wire must still be the
// bare digits, or the reader would see a padded (or, with a trailing LF, split) line.
TEST(WriteHeader, SendsTheIDWithoutSurroundingSpace) {
  RecordingWriter w;
  // 20 spaces and a trailing LF around a valid ID. Reading the offer back yields only the 64
  // digits.
  ASSERT_TRUE(WriteHeader(w, Header{Repeat(' ', 20) + kID + "\n", "a", 1}));
  ScriptedReader r(w.All());
  EXPECT_EQ(ReadHeader(r).value(), (Header{kID, "a", 1}));
}

TEST(WriteHeader, PassesWriteErrorsThrough) {
  const Error broken = Error::New("broken pipe");
  RecordingWriter w;
  // The first Write fails, and WriteHeader returns that exact error rather than one of its own.
  w.failWith = broken;
  auto st = WriteHeader(w, Header{kID, "a", 1});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), broken));
}

// WriteReply writes one of the three words in a single Write and refuses anything else without
// writing. "OK" is refused because it belongs to the result line, and a trailing LF or space is
// refused too.
TEST(Reply, WritesOnlyTheThreeWords) {
  for (std::string word : {"ACCEPT", "DECLINE", "BUSY"}) {
    RecordingWriter w;
    ASSERT_TRUE(WriteReply(w, word));
    ASSERT_EQ(w.writes.size(), 1u);
    EXPECT_EQ(w.writes[0], word + "\n");
    ScriptedReader r(w.All());
    EXPECT_EQ(ReadReply(r).value(), word);
  }
  for (std::string word : {"accept", "OK", "", "ACCEPT\n", "BUSY "}) {
    RecordingWriter w;
    auto st = WriteReply(w, word);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrInvalidReply));
    EXPECT_TRUE(w.writes.empty());
  }
}

TEST(Reply, ReadTable) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
    Error err = ErrUnexpectedReply;
  };
  // Sixteen A's fit kReplyLineLimit and are refused as ErrUnexpectedReply, while seventeen are
  // refused earlier as ErrLineTooLong. A stream that ends before the LF is ErrUnexpectedEOF.
  const std::vector<Case> cases = {
      {"ACCEPT\r\n", "ACCEPT"},
      {"BUSY\n", "BUSY"},
      {"OK\n", std::nullopt},
      {"accept\n", std::nullopt},
      {"\n", std::nullopt},
      {"", std::nullopt, ErrUnexpectedEOF},
      {"ACCEPT", std::nullopt, ErrUnexpectedEOF},
      {Repeat('A', 16) + "\n", std::nullopt},
      {Repeat('A', 17) + "\n", std::nullopt, ErrLineTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: " << c.in);
    ScriptedReader r(c.in);
    auto got = ReadReply(r);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), c.err)) << got.error().Message();
    }
  }
}

TEST(Result, WriteAndReadTable) {
  RecordingWriter w;
  ASSERT_TRUE(WriteResult(w));
  EXPECT_EQ(w.All(), "OK\n");

  struct Case {
    std::string in;
    std::optional<Error> err;
  };
  // CRs are dropped, so "O\rK\r\n" confirms the transfer. Any other complete line is
  // ErrNotConfirmed, and nine K's exceed kResultLineLimit of 8.
  const std::vector<Case> cases = {
      {"OK\n", std::nullopt},
      {"O\rK\r\n", std::nullopt},
      {"ok\n", ErrNotConfirmed},
      {"ACCEPT\n", ErrNotConfirmed},
      {"OK \n", ErrNotConfirmed},
      {"", ErrUnexpectedEOF},
      {Repeat('K', 9) + "\n", ErrLineTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: " << c.in);
    ScriptedReader r(c.in);
    auto st = ReadResult(r);
    if (!c.err) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), *c.err)) << st.error().Message();
      // Ties the message to the sentinel. Only ErrNotConfirmed carries "transfer was not
      // confirmed", so an EOF or an overlong line is never reported with that text.
      EXPECT_EQ(Is(st.error(), ErrNotConfirmed),
                st.error().Message() == "transfer was not confirmed");
    }
  }
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // Bytes that vary with their position, so chunks written out of order, repeated or skipped would
  // fail the comparison with data.substr.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 7);
  return s;
}

TEST(CopyExact, ChunksAndReports) {
  struct Case {
    std::string what;
    std::size_t available;
    std::size_t piece;  // bytes per Read of the source
    std::int64_t n;
    std::vector<std::int64_t> reports;
    std::optional<Error> err;
  };
  // Reports are running totals after each written chunk of at most 32768 bytes. For example,
  // 100000 bytes report 32768, 65536, 98304, then 100000 after a last chunk of 1696 bytes. With
  // 1000-byte source pieces the reports are the same, so reads fill the buffer before each write.
  // With n = 40000, the second chunk is 7232 bytes and 60000 bytes stay unread.
  const std::vector<Case> cases = {
      {"whole chunks", 100000, SIZE_MAX, 100000, {32768, 65536, 98304, 100000}, std::nullopt},
      {"source in small pieces", 100000, 1000, 100000, {32768, 65536, 98304, 100000},
       std::nullopt},
      {"exactly one buffer", 32768, SIZE_MAX, 32768, {32768}, std::nullopt},
      {"more available than asked", 100000, SIZE_MAX, 40000, {32768, 40000}, std::nullopt},
      {"source ends mid-chunk", 50000, SIZE_MAX, 100000, {32768, 50000}, ErrUnexpectedEOF},
      {"source ends on a chunk boundary", 65536, 4096, 100000, {32768, 65536},
       ErrUnexpectedEOF},
      {"empty source", 0, SIZE_MAX, 10, {}, ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = Pattern(c.available);
    ScriptedReader r(data, c.piece);
    RecordingWriter w;
    std::vector<std::int64_t> reports;
    // The callback records every running total so it can be compared with the case's list.
    auto st = CopyExact(w, r, c.n, [&](std::int64_t done) { reports.push_back(done); });
    EXPECT_EQ(reports, c.reports);
    if (c.err) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), *c.err)) << st.error().Message();
    } else {
      EXPECT_TRUE(st) << st.error().Message();
    }
    // One write per report, none larger than the buffer, the bytes in order.
    EXPECT_EQ(w.writes.size(), c.reports.size());
    for (const auto& chunk : w.writes) EXPECT_LE(chunk.size(), 32768u);
    // The last report is how far the copy got, or 0 when nothing was written. The writer must hold
    // exactly that prefix, and the source must have given up nothing more.
    const std::size_t moved = c.reports.empty() ? 0 : static_cast<std::size_t>(c.reports.back());
    EXPECT_EQ(w.All(), data.substr(0, moved));
    // No read asks for more than one buffer, and near the end it asks for only what n still needs.
    EXPECT_LE(r.maxAsked, 32768u);
    // Nothing beyond n was taken from the source.
    EXPECT_EQ(r.Rest().size(), c.available - moved);
  }
}

TEST(CopyExact, StreamErrorsPassThroughAfterDeliveringTheirBytes) {
  const Error reset = Error::New("connection reset");
  // The source serves 1000 bytes and then fails with a connection reset instead of EOF.
  ScriptedReader r(Pattern(1000), SIZE_MAX, reset);
  RecordingWriter w;
  std::vector<std::int64_t> reports;
  auto st = CopyExact(w, r, 5000, [&](std::int64_t done) { reports.push_back(done); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), reset));
  // The bytes read before the error are still written and reported, and then the reset itself is
  // returned, not ErrUnexpectedEOF.
  EXPECT_EQ(reports, (std::vector<std::int64_t>{1000}));
  EXPECT_EQ(w.All(), Pattern(1000));
}

TEST(CopyExact, WriteErrorStopsTheCopy) {
  const Error full = Error::New("no space left on device");
  ScriptedReader r(Pattern(100000));
  RecordingWriter w;
  // The first chunk's Write fails, so report is never called; a report follows only a successful
  // write.
  w.failWith = full;
  int reports = 0;
  auto st = CopyExact(w, r, 100000, [&](std::int64_t) { ++reports; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), full));
  EXPECT_EQ(reports, 0);
}

TEST(CopyExact, ZeroBytesDoesNotRead) {
  ScriptedReader r("unread");
  RecordingWriter w;
  // With n = 0, CopyExact succeeds without reading or writing, and no report callback is needed.
  EXPECT_TRUE(CopyExact(w, r, 0));
  EXPECT_EQ(r.reads, 0);
  EXPECT_TRUE(w.writes.empty());
}

}  // namespace
}  // namespace wd::dropfile

// The file-offer protocol spoken on one data channel, and the two checks applied to user input
// (file names and peer IDs). Every function is stateless: it reads or writes the stream it is
// given; deadlines on the stream are the caller's business.
//
// One exchange, each line ending in LF (readers drop CR bytes anywhere in a line):
//   sender:   "WENDRALL-DROP/1", the sender's ID, the file name, the size in decimal
//   receiver: "ACCEPT", "DECLINE" or "BUSY"
//   sender:   only after "ACCEPT": exactly Size raw bytes
//   receiver: "OK" once the bytes are on stable storage
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace wd::dropfile {

inline const Error ErrInvalidName = Error::New("invalid file name");
inline const Error ErrNameTooLong = Error::New("file name is too long");
inline const Error ErrInvalidID = Error::New("enter the 64-character VorlaneNetwork ID");
inline const Error ErrTooLarge = Error::New("file is too large");
inline const Error ErrUnrecognizedOffer = Error::New("unrecognized file offer");
inline const Error ErrLineTooLong = Error::New("line too long");
inline const Error ErrInvalidReply = Error::New("invalid reply");
inline const Error ErrUnexpectedReply = Error::New("unexpected reply");
inline const Error ErrNotConfirmed = Error::New("transfer was not confirmed");
// A stream that ends early reports wd::ErrUnexpectedEOF.

inline constexpr std::string_view kMagic = "WENDRALL-DROP/1";
inline constexpr std::string_view kAccept = "ACCEPT";
inline constexpr std::string_view kDecline = "DECLINE";
inline constexpr std::string_view kBusy = "BUSY";
inline constexpr std::string_view kResultOK = "OK";

inline constexpr std::int64_t kMaxSize = 34'359'738'368;  // 32 GiB
inline constexpr std::size_t kMaxNameBytes = 180;
inline constexpr std::size_t kCopyBufferSize = 32'768;

// Longest line each reader accepts, in bytes without the LF. The CRs a reader drops count toward
// it too, all but one, so a line of exactly the limit may end in CR LF.
inline constexpr std::size_t kMagicLineLimit = 64;
inline constexpr std::size_t kIDLineLimit = 80;
inline constexpr std::size_t kNameLineLimit = 200;
inline constexpr std::size_t kSizeLineLimit = 32;
inline constexpr std::size_t kReplyLineLimit = 16;
inline constexpr std::size_t kResultLineLimit = 8;

struct Header {
  std::string From;  // the sender's peer ID as written on the wire
  std::string Name;  // cleaned: no directory part
  std::int64_t Size = 0;
  bool operator==(const Header&) const = default;
};

// Reduces a name to its last path element (backslashes count as separators), trims Unicode
// white space and checks it: ErrInvalidName or ErrNameTooLong. Then each disguising character
// (IsDisguisingRune) becomes "_", so a name shown or saved can neither drive a terminal nor pass
// itself off as another.
Result<std::string> CleanName(std::string_view name);

// True for the characters CleanName replaces: those that act on a terminal (C0 and C1 controls,
// DEL), those that reorder the text around them when it is shown (the bidirectional marks
// U+061C, U+200E and U+200F, the embeddings and overrides U+202A-U+202E, the isolates
// U+2066-U+2069), the line and paragraph separators U+2028 and U+2029, which break a name shown
// on one line, and the invisible U+200B, U+200C, U+200D and U+FEFF, which make two names that
// look alike differ.
bool IsDisguisingRune(char32_t r);

// Trims and lower-cases a typed peer ID; it must be 64 hexadecimal digits (ErrInvalidID).
Result<std::string> NormalizeID(std::string_view value);

// Writes the four offer lines in one write. Checks From, Name and Size first and writes nothing
// when one is refused.
Status WriteHeader(Writer& w, const Header& h);
// Reads the four offer lines; From is returned as read, Name cleaned.
Result<Header> ReadHeader(Reader& r);

Status WriteReply(Writer& w, std::string_view reply);
Result<std::string> ReadReply(Reader& r);

// Moves exactly n bytes from src to dst through one 32 KiB buffer, calling report (when given)
// with the running total after every chunk written.
Status CopyExact(Writer& dst, Reader& src, std::int64_t n,
                 const std::function<void(std::int64_t)>& report = {});

Status WriteResult(Writer& w);
Status ReadResult(Reader& r);

// Reads one line a byte at a time, so nothing after its LF leaves the stream. ErrLineTooLong once
// the line holds more than `limit` bytes, or more than `limit` + 1 counting the CRs it drops.
Result<std::string> readLine(Reader& r, std::size_t limit);

}  // namespace wd::dropfile

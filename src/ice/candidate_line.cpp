// Reading the one-line text form of a candidate. Fields are separated by exactly one blank;
// every error quotes the line (without its "candidate:" prefix).
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"
#include "ice/candidate.h"

namespace wd::ice {
namespace {

// The character at the front of `s` as UTF-8 text, for error messages.
std::string RuneText(char32_t r) {
  std::string out;
  AppendRuneUTF8(out, r);
  return out;
}

bool IsIceChar(char32_t r) {
  return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '+' ||
         r == '/';
}

// A cursor over the line. Each read consumes its token and one following blank, so two blanks in a
// row yield an empty token.
class Reader {
 public:
  explicit Reader(std::string_view line) : line_(line) {}

  bool AtEnd() const { return pos_ >= line_.size(); }
  std::string_view Rest() const { return line_.substr(pos_); }
  const std::string_view line() const { return line_; }

  // A token of any characters up to the next blank (consumed) or the end.
  std::string_view Token() {
    // Example: on "1 udp" this returns "1" and leaves pos_ at "udp". At the end it returns an
    // empty token.
    const size_t start = pos_;
    const size_t blank = line_.find(' ', pos_);
    if (blank == std::string_view::npos) {
      pos_ = line_.size();
      return line_.substr(start);
    }
    pos_ = blank + 1;
    return line_.substr(start, blank - start);
  }

  // The next token without consuming it.
  std::string_view PeekToken() const {
    // Reads from a copy, so pos_ is untouched.
    Reader copy = *this;
    return copy.Token();
  }

  // A token whose characters pass `ok`, at most `limit` of them.
  Result<std::string_view> Checked(size_t limit, bool (*ok)(char32_t), std::string_view what) {
    const size_t start = pos_;
    size_t count = 0;
    while (pos_ < line_.size()) {
      if (line_[pos_] == ' ') {
        const auto tok = line_.substr(start, pos_ - start);
        ++pos_;
        return tok;
      }
      // Decoded one UTF-8 character at a time, so limit counts characters, not bytes.
      const auto rune = DecodeRuneUTF8(line_.substr(pos_));
      // Tested before the character check, so exactly limit characters followed by a blank or the
      // end pass. The 33rd character of a foundation fails here.
      if (count == limit)
        return Fail(fmt::format("token too long: {} expected 1x{}",
                                line_.substr(start, pos_ - start), limit));
      if (!ok(rune.rune)) return Fail(fmt::format("{}: {}", what, RuneText(rune.rune)));
      pos_ += rune.size;
      ++count;
    }
    return line_.substr(start);
  }

  // A decimal token of at most `limit` digits; an empty token reads as 0.
  Result<uint64_t> Digits(size_t limit) {
    auto tok = Checked(
        limit, [](char32_t r) { return r >= '0' && r <= '9'; }, "invalid digit token");
    if (!tok) return Fail(tok.error());
    uint64_t v = 0;
    // Checked let through only ASCII digits. At most 10 of them (9999999999) fit in uint64_t.
    for (char c : *tok) v = v * 10 + static_cast<uint64_t>(c - '0');
    return v;
  }

  // Characters U+0001 to U+00FF except line feed and carriage return.
  Result<std::string_view> ByteString() {
    const size_t start = pos_;
    while (pos_ < line_.size()) {
      if (line_[pos_] == ' ') {
        const auto tok = line_.substr(start, pos_ - start);
        ++pos_;
        return tok;
      }
      const auto rune = DecodeRuneUTF8(line_.substr(pos_));
      // kRuneError with size 1 marks an undecodable byte. An encoded U+FFFD is rejected anyway, as
      // it is above 0xFF.
      if (rune.rune < 0x01 || rune.rune > 0xFF || rune.rune == '\n' || rune.rune == '\r' ||
          (rune.rune == kRuneError && rune.size == 1))
        return Fail(fmt::format("invalid byte-string character: {}", RuneText(rune.rune)));
      pos_ += rune.size;
    }
    return line_.substr(start);
  }

 private:
  std::string_view line_;
  size_t pos_ = 0;
};

Error WrapIn(const Error& sentinel, const Error& inner, std::string_view line) {
  // Both sentinel and inner are wrapped, so Is() matches either one.
  return Error::Wrap(fmt::format("{}: {} in {}", sentinel.Message(), inner.Message(), line),
                     sentinel, inner);
}

Error TooShort(std::string_view expected, std::string_view line) {
  return Error::Wrap(fmt::format("{}: expected {} in {}",
                                 ErrAttributeTooShortICECandidate.Message(), expected, line),
                     ErrAttributeTooShortICECandidate);
}

Error UnknownTyp(std::string_view token) {
  return Error::Wrap(fmt::format("{} ({})", ErrUnknownCandidateTyp.Message(), token),
                     ErrUnknownCandidateTyp);
}

Result<int> ReadPort(Reader& r) {
  // Five digits bound the value to 99999 before the 65536 test. "70000" fails, and an empty token
  // reads as port 0.
  auto v = r.Digits(5);
  if (!v) return Fail(v.error());
  if (*v >= 65536) return Fail(fmt::format("invalid RFC 4566 port {}", *v));
  return static_cast<int>(*v);
}

std::string_view RemoveZone(std::string_view address) {
  const size_t pct = address.find('%');
  // The zone is dropped: "fe80::1%eth0" becomes "fe80::1".
  return pct == std::string_view::npos ? address : address.substr(0, pct);
}

Error RelatedError(std::string_view what, std::string_view line) {
  return Error::Wrap(
      fmt::format("{}: expected {} in {}", ErrParseRelatedAddr.Message(), what, line),
      ErrParseRelatedAddr);
}

Error ExtensionError(const Error& inner) {
  const Error once = Error::Wrap(
      fmt::format("{}: {}", ErrParseExtension.Message(), inner.Message()), ErrParseExtension,
      inner);
  return Error::Wrap(fmt::format("{}: {}", ErrParseExtension.Message(), once.Message()),
                     ErrParseExtension, once);
}

}  // namespace

Result<CandidatePtr> UnmarshalCandidate(std::string_view raw) {
  std::string_view line = raw;
  // 10 is the length of "candidate:", which is removed only once.
  if (line.starts_with("candidate:")) line.remove_prefix(10);
  Reader r(line);

  // Up to 32 ice-chars. A line that starts with a blank gives an empty foundation.
  auto foundation = r.Checked(32, IsIceChar, "invalid ice-char token");
  if (!foundation) return Fail(WrapIn(ErrParseFoundation, foundation.error(), line));
  // Each field is followed by an end test. Example: "abc 1" ends after the component, giving
  // TooShort("transport").
  if (r.AtEnd()) return Fail(TooShort("component", line));

  auto component = r.Digits(5);
  // Digits(5) can give up to 99999, so the 16-bit range is checked here.
  if (component && *component >= 65536)
    component = Fail(fmt::format("invalid RFC 8445 component-id {}", *component));
  if (!component) return Fail(WrapIn(ErrParseComponent, component.error(), line));
  if (r.AtEnd()) return Fail(TooShort("transport", line));

  // Any text is taken; NewCandidate* interprets it.
  const std::string transport(r.Token());
  if (r.AtEnd()) return Fail(TooShort("priority", line));

  auto priority = r.Digits(10);
  // Ten digits allow up to 9999999999, which is beyond uint32_t.
  if (priority && *priority >= (uint64_t{1} << 32))
    priority = Fail(fmt::format("invalid RFC 8445 priority {}", *priority));
  if (!priority) return Fail(WrapIn(ErrParsePriority, priority.error(), line));
  if (r.AtEnd()) return Fail(TooShort("address", line));

  const std::string address(RemoveZone(r.Token()));
  if (r.AtEnd()) return Fail(TooShort("port", line));

  // No end test follows the port. A line that stops here reads an empty token at the next line and
  // fails as unknown candidate typ ().
  auto port = ReadPort(r);
  if (!port) return Fail(WrapIn(ErrParsePort, port.error(), line));

  if (const auto typ = r.Token(); typ != "typ") return Fail(UnknownTyp(typ));
  if (r.AtEnd()) return Fail(TooShort("candidate type", line));
  // Checked only when the constructor is chosen below.
  const std::string type(r.Token());

  std::string relAddr;
  int relPort = 0;
  bool relatedRead = false;
  // A related pair is recognized only right after the type. "raddr" anywhere later becomes an
  // extension, unless a pair was already read.
  if (!r.AtEnd() && r.PeekToken() == "raddr") {
    r.Token();
    if (r.AtEnd()) return Fail(RelatedError("raddr value", line));
    relAddr = std::string(r.Token());
    // An empty address (two blanks) could not be written back, so the pair would be lost.
    if (relAddr.empty()) return Fail(RelatedError("raddr value", line));
    // rport must come straight after the raddr value.
    if (r.AtEnd() || r.PeekToken() != "rport") return Fail(RelatedError("rport", line));
    r.Token();
    if (r.AtEnd()) return Fail(RelatedError("rport value", line));
    auto p = ReadPort(r);
    if (!p)
      return Fail(Error::Wrap(
          fmt::format("{}: {}", ErrParseRelatedAddr.Message(), p.error().Message()),
          ErrParseRelatedAddr, p.error()));
    relPort = *p;
    relatedRead = true;
  }

  std::vector<CandidateExtension> extensions;
  std::optional<std::string> tcpType;
  if (!r.AtEnd()) {
    // A blank here means two blanks after the type or the rport value.
    if (r.Rest().front() == ' ')
      return Fail(Error::Wrap(
          fmt::format("{}: unexpected space {}", ErrParseExtension.Message(), r.Rest()),
          ErrParseExtension));
    while (!r.AtEnd()) {
      // A key that is the last token gets an empty value, for example "generation" at the end of
      // the line.
      auto key = r.ByteString();
      if (!key)
        return Fail(ExtensionError(Error::New(fmt::format("failed to read key {}",
                                                          key.error().Message()))));
      std::string_view value;
      if (!r.AtEnd()) {
        auto v = r.ByteString();
        if (!v)
          return Fail(ExtensionError(Error::New(fmt::format("failed to read value {}",
                                                            v.error().Message()))));
        value = *v;
      }
      // A second related pair is malformed, and kept as extensions it would be read back as
      // the related address (or dropped, for a host) once the first pair is written or dropped.
      if (relatedRead && (*key == "raddr" || *key == "rport"))
        return Fail(Error::Wrap(fmt::format("{}: repeated {} in {}",
                                            ErrParseRelatedAddr.Message(), *key, line),
                                ErrParseRelatedAddr));
      // tcptype is not stored as an extension. When it appears more than once, the last one wins.
      if (*key == "tcptype") tcpType = std::string(value);
      else extensions.push_back(CandidateExtension{std::string(*key), std::string(value)});
    }
  }
  TcpType tcp = TcpType::kUnspecified;
  if (tcpType) {
    // Matched without regard to case; any other text, including an empty value, fails.
    const std::string lower = ToLowerASCII(*tcpType);
    if (lower == "active") tcp = TcpType::kActive;
    else if (lower == "passive") tcp = TcpType::kPassive;
    else if (lower == "so") tcp = TcpType::kSimultaneousOpen;
    else
      return Fail(Error::Wrap(fmt::format("{}: invalid or unsupported TCPtype {}",
                                          ErrParseTCPType.Message(), *tcpType),
                              ErrParseTCPType));
  }

  // An empty foundation is kept as one blank, which writing turns back into nothing.
  const std::string fixedFoundation = foundation->empty() ? " " : std::string(*foundation);
  // Both casts are exact, as the range checks above bound the values.
  const auto comp = static_cast<uint16_t>(*component);
  const auto prio = static_cast<uint32_t>(*priority);
  // Starts as a failure, so a type such as "foo" returns UnknownTyp("foo").
  Result<CandidatePtr> c = Fail(UnknownTyp(type));
  if (type == "host") {
    // A host gets no related address, so a raddr/rport pair read for it is dropped.
    c = NewCandidateHost(CandidateHostConfig{.network = transport,
                                             .address = address,
                                             .port = *port,
                                             .component = comp,
                                             .priority = prio,
                                             .foundation = fixedFoundation,
                                             .tcpType = tcp});
  } else if (type == "srflx" || type == "prflx") {
    CandidateReflexiveConfig config{.network = transport,
                                    .address = address,
                                    .port = *port,
                                    .component = comp,
                                    .priority = prio,
                                    .foundation = fixedFoundation,
                                    .relAddr = relAddr,
                                    .relPort = relPort};
    c = type == "srflx" ? NewCandidateServerReflexive(config) : NewCandidatePeerReflexive(config);
  } else if (type == "relay") {
    c = NewCandidateRelay(CandidateRelayConfig{.network = transport,
                                               .address = address,
                                               .port = *port,
                                               .component = comp,
                                               .priority = prio,
                                               .foundation = fixedFoundation,
                                               .relAddr = relAddr,
                                               .relPort = relPort});
  }
  // A constructor's error is returned unchanged.
  if (!c) return c;
  // Kept as read, duplicates and all, so the line is written back as it came.
  (*c)->extensions_ = std::move(extensions);
  return c;
}

}  // namespace wd::ice

/*
 * Encodes and decodes the version-2 JSON signaling value that carries an ICE ufrag part, a
 * password and candidate lines, and publishes or reads it through kv publisher and receiver
 * clients. Decoding is strict: one JSON object, no unknown members, version 2, a 16-byte ufrag
 * part, a non-empty password and at least one acceptable IPv4 UDP candidate. Encoding decodes its
 * own output again, so nothing leaves the encoder that the decoder would refuse. Publications pass
 * through a shared transactionCoordinator, which runs one operation at a time, and a receiver is
 * built only after the peer's public key is matched against the peer hash.
 */
#include "session/signaling.h"

#include <algorithm>
#include <chrono>

#include "base/addr.h"
#include "base/text.h"
#include "dropcfg/json_text.h"
#include "kv/errors.h"
#include "sdk/script.h"
#include "session/json_decode.h"
#include "session/state.h"

namespace wd::session {

using dropcfg::JsonValue;

namespace {

// 16 bytes encode to 24 characters ending in "=="; stripping the padding leaves the 22 that
// DecodeUfrag expects.
std::string Base64NoPad(std::span<const std::uint8_t> b) {
  std::string s = Base64Encode(b);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Unpadded standard Base64 of exactly 16 bytes: 22 characters whose last one carries no stray
// bits.
bool DecodeUfrag(const std::string& text, std::array<std::uint8_t, 16>& out) {
  if (text.size() != 22 || text.find('=') != std::string::npos) return false;
  // Restoring the padding gives the decoder a full 24-character block; refusing '=' in the input
  // keeps a single spelling per value.
  auto bytes = Base64Decode(text + "==");
  if (!bytes || bytes->size() != 16) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

// Only the four JSON whitespace characters count as allowed trailing text.
bool JsonSpaceOnly(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

Status CheckCandidates(const std::vector<std::string>& lines, const CandidateParser& parser) {
  int reflexiveOrRelay = 0;
  for (const std::string& line : lines) {
    // The parser is checked per line, so an empty list reports the missing candidates even when no
    // parser is set.
    if (!parser) return Fail("invalid signaling candidate: no candidate parser");
    auto c = parser(line);
    if (!c) return Fail(Wrapf("invalid signaling candidate: ", c.error()));
    auto ip = IPAddr::Parse(c->address);
    if (!ip || !ip->Unmap().Is4() || ip->Unmap() == IPAddr::V4Unspecified() ||
        c->network != "udp4" || c->port == 0)
      return Fail("invalid signaling candidate address or network");
    switch (c->type) {
      case CandidateFacts::Type::PeerReflexive:
        return Fail("invalid signaling peer-reflexive candidate");
      case CandidateFacts::Type::ServerReflexive:
      case CandidateFacts::Type::Relay:
        if (++reflexiveOrRelay > 1)
          return Fail("invalid signaling multiple server-reflexive or relay candidates");
        break;
      case CandidateFacts::Type::Host:
        break;
    }
  }
  if (lines.empty()) return Fail("invalid signaling record without candidates");
  return Ok();
}

}  // namespace

bool signalRecord::IsZero() const {
  return std::all_of(ufragPart.begin(), ufragPart.end(), [](std::uint8_t b) { return b == 0; }) &&
         password.empty() && candidates.empty();
}

Result<signalRecord> decodeSignalingValue(std::span<const std::uint8_t> value,
                                          const CandidateParser& parser) {
  if (value.empty()) return Fail("signaling value is empty");
  if (value.size() > kMaxSignalingValue)
    return Fail(fmt::format("signaling value length {} exceeds {}", value.size(), kMaxSignalingValue));
  std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  // Leading whitespace is allowed, but an array, number or other non-object value is refused
  // before parsing.
  if (!TrimSpace(text).starts_with('{')) return Fail("signaling decode: expected JSON object");

  // Only the first JSON value is parsed; any trailing bytes are judged separately below with a
  // more specific message.
  std::size_t end = dropcfg::FirstValueEnd(text);
  auto tree = dropcfg::ParseJson(end == std::string_view::npos ? text : text.substr(0, end));
  if (!tree) return Fail(Wrapf("signaling decode: ", tree.error()));

  std::int64_t version = 0;
  std::string ufrag, password;
  std::optional<std::vector<std::string>> candidates;
  Status s = DecodeObject(
      *tree, "signaling value", UnknownMembers::Refuse,
      {{"version", [&](const JsonValue& v) { return DecodeInt(v, "version", INT64_MIN, INT64_MAX, version); }},
       {"record", [&](const JsonValue& v) {
          return DecodeObject(
              v, "record", UnknownMembers::Refuse,
              {{"ufragPart", [&](const JsonValue& m) { return DecodeString(m, "ufragPart", ufrag); }},
               {"password", [&](const JsonValue& m) { return DecodeString(m, "password", password); }},
               {"candidates", [&](const JsonValue& m) {
                  return DecodeList<std::string>(m, "candidates", candidates,
                                                 [](const JsonValue& e, std::string& o) {
                                                   return DecodeString(e, "candidates", o);
                                                 });
                }}});
        }}});
  if (!s) return Fail(Wrapf("signaling decode: ", s.error()));

  // E.g. '{...} {}' fails as multiple JSON values, '{...} x' names the invalid character x, and
  // trailing whitespace is accepted.
  std::string_view rest = text.substr(end);
  if (!JsonSpaceOnly(rest)) {
    std::size_t next = dropcfg::FirstValueEnd(rest);
    if (next != std::string_view::npos && dropcfg::ParseJson(rest.substr(0, next)))
      return Fail(Wrapf("signaling decode: ", Error::New("multiple JSON values")));
    std::size_t bad = rest.find_first_not_of(" \t\r\n");
    return Fail(Wrapf("signaling decode: ",
                      Error::New(fmt::format("invalid character {} after top-level value",
                                             Quote(rest.substr(bad, 1))))));
  }

  if (version != 2) return Fail(fmt::format("unsupported signaling value version {}", version));
  signalRecord rec;
  if (!DecodeUfrag(ufrag, rec.ufragPart)) return Fail("invalid signaling ufrag part");
  if (password.empty()) return Fail("invalid signaling password");
  // An absent candidates member becomes an empty list, which CheckCandidates then refuses.
  std::vector<std::string> lines = candidates.value_or(std::vector<std::string>{});
  if (Status c = CheckCandidates(lines, parser); !c) return Fail(c.error());
  rec.password = std::move(password);
  rec.candidates = std::move(lines);
  return rec;
}

Result<std::vector<std::uint8_t>> encodeSignalingValue(const signalRecord& record,
                                                       const CandidateParser& parser) {
  JsonValue cands = JsonValue::Array();
  for (const std::string& c : record.candidates) cands.items.push_back(JsonValue::String(c));
  JsonValue v = JsonValue::Object(
      {{"version", JsonValue::Number("2")},
       {"record", JsonValue::Object({{"ufragPart", JsonValue::String(Base64NoPad(record.ufragPart))},
                                     {"password", JsonValue::String(record.password)},
                                     {"candidates", std::move(cands)}})}});
  std::string text;
  dropcfg::WriteJsonCompact(text, v);
  if (text.size() > kMaxSignalingValue)
    return Fail(fmt::format("signaling value length {} exceeds {}", text.size(), kMaxSignalingValue));
  std::vector<std::uint8_t> out(text.begin(), text.end());
  // Round-trips through the decoder with the same parser, so a record with a bad ufrag part, an
  // empty password or no candidates fails here.
  if (auto back = decodeSignalingValue(out, parser); !back) return Fail(back.error());
  return out;
}

// ---- coordinator ----

transactionCoordinator::transactionCoordinator() : token_(1) { (void)token_.TryPush('t'); }

// The channel holds a single token. Pop waits until the token is free or ctx ends, and op never
// runs in the latter case. The token goes back after op whatever op returns.
Status transactionCoordinator::run(const Context& ctx, const std::function<Status()>& op) {
  auto token = token_.Pop(ctx);
  if (!token) return Fail(token.error());
  Status result = op();
  (void)token_.TryPush('t');
  return result;
}

std::shared_ptr<transactionCoordinator> newTransactionCoordinator() {
  return std::make_shared<transactionCoordinator>();
}

// ---- publisher ----

Result<std::unique_ptr<signalPublisher>> newSignalPublisher(
    const Context& ctx, const sdk::PrivateKey& key, std::shared_ptr<sdk::Roster> roster,
    std::shared_ptr<transactionCoordinator> coordinator, CandidateParser parser,
    std::vector<kv::PublisherOption> options) {
  auto client = kv::NewPublisher(key, std::move(roster), std::move(options));
  if (!client) return Fail(Wrapf("signaling publisher: ", client.error()));
  std::unique_ptr<signalPublisher> p(new signalPublisher());
  p->ctx_ = ctx;
  p->client_ = std::move(*client);
  p->coordinator_ = std::move(coordinator);
  p->parser_ = std::move(parser);
  return p;
}

// Init runs under initMu_ until it first succeeds. A failed Init leaves the flag clear so the next
// call retries, and concurrent callers wait for the Init in progress.
Status signalPublisher::ensureInitialized(const Context& ctx) {
  std::lock_guard lock(initMu_);
  if (initialized_) return Ok();
  if (Status s = client_->Init(ctx); !s) return s;
  initialized_ = true;
  return Ok();
}

Status signalPublisher::Publish(const Context& ctx, const std::vector<std::uint8_t>& value) {
  if (Status s = ensureInitialized(ctx); !s) return s;
  Status first = client_->PublishIfDiffers(ctx, value);
  if (first) return first;
  // Both mean the identity may have lost its outputs: no value left, or no carrier at all (as
  // after a ledger reset, which removes the carrier before anything else fails).
  const bool outOfFunds = Is(first.error(), kv::ErrInsufficientValue) ||
                          Is(first.error(), kv::ErrNotInitialized);
  // Recovery is tried at most once per call, only for these two errors and only when a recovery
  // hook is set; any other error returns unchanged.
  if (!outOfFunds || !recoverFunding_) return first;
  auto restored = recoverFunding_(ctx);
  if (!restored) return Fail(Wrapf("signaling funding recovery: ", restored.error()));
  // false means nothing was restored, so the first publish error is returned.
  if (!*restored) return first;
  {
    std::lock_guard lock(initMu_);
    // Clearing the flag forces Init to run again after funding was restored; the retried publish's
    // result is returned without a further recovery attempt.
    initialized_ = false;
  }
  if (Status s = ensureInitialized(ctx); !s) return s;
  return client_->PublishIfDiffers(ctx, value);
}

Status signalPublisher::PublishIfUpdated(const signalRecord& record) {
  // The record is encoded before the coordinator's token is taken, so an invalid record fails
  // without waiting.
  auto value = encodeSignalingValue(record, parser_);
  if (!value) return Fail(value.error());
  // The 30-second limit derives from the construction-time context and covers both the wait for
  // the token and the publish.
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(30));
  Status s = coordinator_->run(ctx, [&] { return Publish(ctx, *value); });
  cancel();
  return s;
}

// ---- receiver ----

Result<std::unique_ptr<signalReceiver>> newSignalReceiver(
    const Context& ctx, const std::string& peerHash, const std::string& peerPublicKey,
    std::shared_ptr<sdk::Roster> roster, CandidateParser parser,
    std::vector<kv::ReceiverOption> options) {
  // The key is decoded as 32 bytes and accepted only if its lock hash encodes to exactly peerHash,
  // so the receiver reads only under the key the hash names.
  auto key = decodeLowerHex(peerPublicKey, 32);
  if (!key) return Fail(Wrapf("signaling peer public key: ", key.error()));
  sdk::PublicKey pk{};
  std::copy(key->begin(), key->end(), pk.begin());
  auto h = sdk::LockByPublicKey(pk).Hash();
  if (!h) return Fail(Wrapf("signaling peer public key: ", h.error()));
  if (encodeHash(*h) != peerHash) return Fail("signaling peer public key does not match the peer hash");
  std::unique_ptr<signalReceiver> r(new signalReceiver());
  r->ctx_ = ctx;
  r->hash_ = peerHash;
  r->client_ = kv::NewReceiver(pk, std::move(roster), std::move(options));
  r->parser_ = std::move(parser);
  return r;
}

Result<signalRecord> signalReceiver::ReceiveIfUpdated() {
  std::lock_guard lock(mu_);
  // mu_ serializes reads on one receiver, and each read gets its own 10-second limit from the
  // construction-time context.
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(10));
  auto got = client_->ReceiveIfDiffers(ctx);
  cancel();
  if (!got) return Fail(got.error());
  // When the client returns no value the result is a default signalRecord, not an error; a present
  // value that fails to decode returns the decode error.
  if (!got->has_value()) return signalRecord{};
  return decodeSignalingValue(**got, parser_);
}

}  // namespace wd::session

/*
 * Decodes and encodes the persistent state document, builds a new one and checks its identity.
 * Each section has its own decoder that ignores unknown members, while peers, allowedPorts and
 * migration are kept as raw JSON trees. The encoder writes the sections back in a fixed order as
 * indented text. An identity holds lower-case hex keys and a hash derived from the public key's
 * locking script, and it is checked on load, on creation and before every write. Loading creates a
 * new document from the deployment settings when the file does not exist. It turns running out of
 * memory into a prepared error.
 */
#include "session/state.h"

#include <algorithm>
#include <new>

#include "base/text.h"
#include "crypto/random.h"
#include "dropcfg/files.h"
#include "sdk/keys.h"
#include "sdk/script.h"
#include "session/json_decode.h"

namespace wd::session {

using dropcfg::JsonValue;

namespace {

// ---- decoding ----

Status DecodeStrings(const JsonValue& v, std::string_view field,
                     std::optional<std::vector<std::string>>& out) {
  // Each element must be a string; element errors are labelled with the list's field name.
  return DecodeList<std::string>(v, field, out, [field](const JsonValue& e, std::string& o) {
    return DecodeString(e, field, o);
  });
}

// Only the shape is checked here; the key texts and the hash are checked later by
// validateIdentity.
Status DecodeIdentity(const JsonValue& v, identityState& id) {
  return DecodeObject(
      v, "identity", UnknownMembers::Ignore,
      {{"publisherPrivateKey",
        [&](const JsonValue& m) { return DecodeString(m, "publisherPrivateKey", id.publisherPrivateKey); }},
       {"publisherPublicKey",
        [&](const JsonValue& m) { return DecodeString(m, "publisherPublicKey", id.publisherPublicKey); }},
       {"hash", [&](const JsonValue& m) { return DecodeString(m, "hash", id.hash); }},
       {"keeperRecoveryKey",
        [&](const JsonValue& m) { return DecodeString(m, "keeperRecoveryKey", id.keeperRecoveryKey); }}});
}

// One STUN verification group: an address and a list of ports.
Status DecodeGroup(const JsonValue& v, STUNVerificationGroup& g) {
  return DecodeObject(
      v, "stunVerificationGroups", UnknownMembers::Ignore,
      {{"IP", [&](const JsonValue& m) { return DecodeAddr(m, "IP", g.IP); }},
       {"Ports", [&](const JsonValue& m) {
          // The ports are decoded into a temporary and then copied into g.Ports, even when
          // decoding failed part way.
          std::optional<std::vector<std::uint16_t>> ports;
          Status s = DecodeList<std::uint16_t>(m, "Ports", ports, [](const JsonValue& e, std::uint16_t& o) {
            std::uint64_t n = o;
            // The 65535 cap makes the narrowing to uint16 below exact.
            if (Status s = DecodeUint(e, "Ports", 65535, n); !s) return s;
            o = static_cast<std::uint16_t>(n);
            return Ok();
          });
          // A null list becomes an empty vector, which PortList writes back as null, so an empty
          // port list round-trips.
          g.Ports = ports.value_or(std::vector<std::uint16_t>{});
          return s;
        }}});
}

// Every list member is optional, so a null list and an empty list stay distinct here; clone is
// what merges them.
Status DecodeNetwork(const JsonValue& v, networkState& n) {
  return DecodeObject(
      v, "network", UnknownMembers::Ignore,
      {{"rosterBootstrap", [&](const JsonValue& m) { return DecodeStrings(m, "rosterBootstrap", n.rosterBootstrap); }},
       {"vorLaneNodeBlacklist",
        [&](const JsonValue& m) { return DecodeStrings(m, "vorLaneNodeBlacklist", n.vorLaneNodeBlacklist); }},
       {"stunServers", [&](const JsonValue& m) { return DecodeStrings(m, "stunServers", n.stunServers); }},
       {"stunVerificationGroups",
        [&](const JsonValue& m) {
          return DecodeList<STUNVerificationGroup>(m, "stunVerificationGroups", n.stunVerificationGroups,
                                                   DecodeGroup);
        }},
       {"turnServers", [&](const JsonValue& m) { return DecodeStrings(m, "turnServers", n.turnServers); }},
       {"turnUsername", [&](const JsonValue& m) { return DecodeString(m, "turnUsername", n.turnUsername); }},
       {"turnPassword", [&](const JsonValue& m) { return DecodeString(m, "turnPassword", n.turnPassword); }}});
}

// Errors are labelled "input.<member>" because this object sits inside a funding transaction.
Status DecodeUTXO(const JsonValue& v, persistedUTXO& u) {
  return DecodeObject(
      v, "input", UnknownMembers::Ignore,
      {{"hash", [&](const JsonValue& m) { return DecodeString(m, "input.hash", u.hash); }},
       {"version",
        [&](const JsonValue& m) {
          std::uint64_t x = u.version;
          // The 255 cap makes the narrowing to uint8 below exact.
          if (Status s = DecodeUint(m, "input.version", 255, x); !s) return s;
          u.version = static_cast<std::uint8_t>(x);
          return Ok();
        }},
       {"value", [&](const JsonValue& m) { return DecodeUint(m, "input.value", UINT64_MAX, u.value); }},
       {"lockingScriptHash",
        [&](const JsonValue& m) { return DecodeString(m, "input.lockingScriptHash", u.lockingScriptHash); }},
       {"data", [&](const JsonValue& m) { return DecodeString(m, "input.data", u.data); }}});
}

// A pending funding transaction, with its spent output decoded by DecodeUTXO.
Status DecodeIntent(const JsonValue& v, fundingIntent& t) {
  return DecodeObject(
      v, "transaction", UnknownMembers::Ignore,
      {{"kind", [&](const JsonValue& m) { return DecodeString(m, "kind", t.kind); }},
       {"value", [&](const JsonValue& m) { return DecodeUint(m, "value", UINT64_MAX, t.value); }},
       {"index",
        [&](const JsonValue& m) {
          std::uint64_t x = t.index;
          // The UINT32_MAX cap makes the narrowing to uint32 below exact.
          if (Status s = DecodeUint(m, "index", UINT32_MAX, x); !s) return s;
          t.index = static_cast<std::uint32_t>(x);
          return Ok();
        }},
       {"node", [&](const JsonValue& m) { return DecodeString(m, "node", t.node); }},
       {"input", [&](const JsonValue& m) { return DecodeUTXO(m, t.input); }},
       {"outputValues",
        [&](const JsonValue& m) {
          return DecodeList<std::uint64_t>(m, "outputValues", t.outputValues,
                                           [](const JsonValue& e, std::uint64_t& o) {
                                             return DecodeUint(e, "outputValues", UINT64_MAX, o);
                                           });
        }},
       {"expectedOutputHashes",
        [&](const JsonValue& m) { return DecodeStrings(m, "expectedOutputHashes", t.expectedOutputHashes); }},
       {"pushStarted", [&](const JsonValue& m) { return DecodeBool(m, "pushStarted", t.pushStarted); }}});
}

Status DecodeFunding(const JsonValue& v, fundingState& f) {
  return DecodeObject(
      v, "funding", UnknownMembers::Ignore,
      {{"transaction",
        [&](const JsonValue& m) -> Status {
          // A null transaction clears any intent, and encodeState leaves the member out in that
          // case.
          if (m.IsNull()) {
            f.transaction.reset();
            return Ok();
          }
          if (m.kind != JsonValue::Kind::Object) return Fail(TypeError(m, "transaction", "object"));
          // An existing intent is decoded into in place, not replaced; decodeState always starts
          // from a default document.
          if (!f.transaction) f.transaction.emplace();
          return DecodeIntent(m, *f.transaction);
        }},
       {"initialFundingComplete",
        [&](const JsonValue& m) { return DecodeBool(m, "initialFundingComplete", f.initialFundingComplete); }}});
}

// The keeper section is a map from name to string: null empties it, any other non-object is a type
// error.
Status DecodeKeeper(const JsonValue& v, std::map<std::string, std::string>& out) {
  if (v.IsNull()) {
    out.clear();
    return Ok();
  }
  if (v.kind != JsonValue::Kind::Object) return Fail(TypeError(v, "keeper", "map"));
  for (const auto& [k, m] : v.members) {
    std::string text;
    if (Status s = DecodeString(m, "keeper", text); !s) return s;
    // A repeated name overwrites the earlier text, so the last occurrence wins, and the map keeps
    // the names sorted by byte.
    out[k] = std::move(text);
  }
  return Ok();
}

// ---- encoding ----

JsonValue Str(const std::string& s) { return JsonValue::String(s); }
// Numbers are written as their decimal text; one overload takes unsigned and one signed values.
JsonValue Num(std::uint64_t n) { return JsonValue::Number(std::to_string(n)); }
JsonValue Num(std::int64_t n) { return JsonValue::Number(std::to_string(n)); }

// An absent list is written as null, while a present list becomes an array, even when it is empty.
template <class T, class F>
JsonValue List(const std::optional<std::vector<T>>& list, F each) {
  if (!list) return JsonValue::Null();
  JsonValue out = JsonValue::Array();
  for (const T& e : *list) out.items.push_back(each(e));
  return out;
}

JsonValue Strings(const std::optional<std::vector<std::string>>& list) {
  return List(list, [](const std::string& s) { return Str(s); });
}

// Member names match those DecodeUTXO reads, and the version is widened so the unsigned overload
// is chosen.
JsonValue EncodeUTXO(const persistedUTXO& u) {
  return JsonValue::Object({{"hash", Str(u.hash)},
                            {"version", Num(std::uint64_t{u.version})},
                            {"value", Num(u.value)},
                            {"lockingScriptHash", Str(u.lockingScriptHash)},
                            {"data", Str(u.data)}});
}

// Member names match those DecodeIntent reads, so an encoded intent decodes back to the same
// values.
JsonValue EncodeIntent(const fundingIntent& t) {
  return JsonValue::Object(
      {{"kind", Str(t.kind)},
       {"value", Num(t.value)},
       {"index", Num(std::uint64_t{t.index})},
       {"node", Str(t.node)},
       {"input", EncodeUTXO(t.input)},
       {"outputValues", List(t.outputValues, [](std::uint64_t v) { return Num(v); })},
       {"expectedOutputHashes", Strings(t.expectedOutputHashes)},
       {"pushStarted", JsonValue::Bool(t.pushStarted)}});
}

// An empty port list is written as null, as every empty list of a copied document is.
JsonValue PortList(const std::vector<std::uint16_t>& ports) {
  // Decoding a null list gives back an empty vector through value_or, so the two forms stay
  // equivalent.
  if (ports.empty()) return JsonValue::Null();
  JsonValue out = JsonValue::Array();
  for (std::uint16_t p : ports) out.items.push_back(Num(std::uint64_t{p}));
  return out;
}

// A present but empty list becomes absent, which List then writes as null.
template <class T>
void DropEmpty(std::optional<std::vector<T>>& list) {
  if (list && list->empty()) list.reset();
}

}  // namespace

// The parse depth is capped at kMaxStateDepth. Neither the version nor the identity is checked
// here; LoadState checks both after decoding.
Result<persistentState> decodeState(std::string_view text) {
  auto tree = dropcfg::ParseJson(text, dropcfg::kMaxStateDepth);
  if (!tree) return Fail(tree.error());
  persistentState doc;
  Status s = DecodeObject(
      *tree, "state", UnknownMembers::Ignore,
      {{"version",
        [&](const JsonValue& m) { return DecodeInt(m, "version", INT64_MIN, INT64_MAX, doc.version); }},
       {"identity", [&](const JsonValue& m) { return DecodeIdentity(m, doc.identity); }},
       {"peers", [&](const JsonValue& m) { return (doc.peers = m), Ok(); }},
       {"allowedPorts", [&](const JsonValue& m) { return (doc.allowedPorts = m), Ok(); }},
       {"keeper", [&](const JsonValue& m) { return DecodeKeeper(m, doc.keeper); }},
       {"network", [&](const JsonValue& m) { return DecodeNetwork(m, doc.network); }},
       {"migration", [&](const JsonValue& m) { return (doc.migration = m), Ok(); }},
       {"funding", [&](const JsonValue& m) { return DecodeFunding(m, doc.funding); }}});
  if (!s) return Fail(s.error());
  return doc;
}

// Sections come out in a fixed order. Peers, allowedPorts and migration appear only when present.
// The keeper and funding objects are always written, even when empty.
std::string encodeState(const persistentState& doc) {
  JsonValue top = JsonValue::Object();
  auto add = [&](const char* k, JsonValue v) { top.members.emplace_back(k, std::move(v)); };
  add("version", Num(doc.version));
  add("identity", JsonValue::Object({{"publisherPrivateKey", Str(doc.identity.publisherPrivateKey)},
                                     {"publisherPublicKey", Str(doc.identity.publisherPublicKey)},
                                     {"hash", Str(doc.identity.hash)},
                                     {"keeperRecoveryKey", Str(doc.identity.keeperRecoveryKey)}}));
  if (doc.peers) add("peers", *doc.peers);
  if (doc.allowedPorts) add("allowedPorts", *doc.allowedPorts);
  JsonValue keeper = JsonValue::Object();
  for (const auto& [k, v] : doc.keeper) keeper.members.emplace_back(k, Str(v));  // map: byte order
  add("keeper", std::move(keeper));
  const networkState& n = doc.network;
  add("network",
      JsonValue::Object(
          {{"rosterBootstrap", Strings(n.rosterBootstrap)},
           {"vorLaneNodeBlacklist", Strings(n.vorLaneNodeBlacklist)},
           {"stunServers", Strings(n.stunServers)},
           {"stunVerificationGroups", List(n.stunVerificationGroups,
                                           [](const STUNVerificationGroup& g) {
                                             return JsonValue::Object(
                                                 {{"IP", Str(g.IP ? g.IP->String() : "")},
                                                  {"Ports", PortList(g.Ports)}});
                                           })},
           {"turnServers", Strings(n.turnServers)},
           {"turnUsername", Str(n.turnUsername)},
           {"turnPassword", Str(n.turnPassword)}}));
  if (doc.migration) add("migration", *doc.migration);
  JsonValue funding = JsonValue::Object();
  // With no pending transaction the member is left out entirely rather than written as null.
  if (doc.funding.transaction) funding.members.emplace_back("transaction", EncodeIntent(*doc.funding.transaction));
  funding.members.emplace_back("initialFundingComplete", JsonValue::Bool(doc.funding.initialFundingComplete));
  add("funding", std::move(funding));
  std::string out;
  // The document is written indented and ends with a newline.
  dropcfg::WriteJsonIndented(out, top);
  out.push_back('\n');
  return out;
}

// Refuses empty text and any upper-case letter before hex decoding, and then requires exactly
// `size` bytes; for example a 64-character text gives 32 bytes and passes only when size is 32.
Result<std::vector<std::uint8_t>> decodeLowerHex(std::string_view text, std::size_t size) {
  if (text.empty() || ToLowerASCII(text) != text) return Fail(ErrNotLowerHex);
  auto bytes = HexDecode(text);
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() != size)
    return Fail(fmt::format("decoded length {}, want {}", bytes->size(), size));
  return bytes;
}

std::string encodeHash(const sdk::Hash& hash) { return HexEncode(hash); }

// The hash is not random: it is the hash of the locking script for the 32-byte public key,
// hex-encoded, so it follows from the key text alone.
Result<std::string> publisherHash(std::string_view publicKeyText) {
  auto key = decodeLowerHex(publicKeyText, 32);
  if (!key) return Fail(Wrapf("state: invalid publisher public key: ", key.error()));
  sdk::PublicKey pk{};
  std::copy(key->begin(), key->end(), pk.begin());
  auto h = sdk::LockByPublicKey(pk).Hash();
  if (!h) return Fail(Wrapf("state: publisher locking script: ", h.error()));
  return encodeHash(*h);
}

// Checks the private key (64 bytes), the public key (32 bytes), the hash against the one derived
// from the public key, and the recovery key (32 bytes), in that order; the first failure is
// returned.
Status validateIdentity(const identityState& id) {
  if (auto r = decodeLowerHex(id.publisherPrivateKey, 64); !r)
    return Fail(Wrapf("state: invalid publisher private key: ", r.error()));
  if (auto r = decodeLowerHex(id.publisherPublicKey, 32); !r)
    return Fail(Wrapf("state: invalid publisher public key: ", r.error()));
  auto h = publisherHash(id.publisherPublicKey);
  if (!h) return Fail(h.error());
  if (*h != id.hash) return Fail("state: publisher hash does not match the public key");
  if (auto r = decodeLowerHex(id.keeperRecoveryKey, 32); !r)
    return Fail(Wrapf("state: invalid recovery key: ", r.error()));
  return Ok();
}

// A random 32-byte seed gives the key pair, and both halves are hex-encoded; newPersistentState
// validates them afterwards.
Result<GeneratedIdentity> generateEd25519Identity() {
  auto seed = crypto::RandomArray<32>();
  sdk::KeyPair kp = sdk::KeyPairFromSeed(seed);
  return GeneratedIdentity{HexEncode(kp.Private), HexEncode(kp.Public)};
}

// The peer ID is trimmed and lower-cased first, so surrounding spaces and upper-case hex are
// accepted. Any failure becomes ErrInvalidPeerID without the underlying detail.
Result<PeerKeys> peerIdentity(std::string_view peerID) {
  std::string key = ToLowerASCII(TrimSpace(peerID));
  auto h = publisherHash(key);
  if (!h) return Fail(ErrInvalidPeerID);
  return PeerKeys{std::move(key), std::move(*h)};
}

networkState initialNetworkState(const DeploymentSettings& settings) {
  networkState n;
  n.rosterBootstrap = settings.rosterBootstrap;
  // The blacklist starts as a present empty list, which encodeState writes as [] rather than null.
  n.vorLaneNodeBlacklist = std::vector<std::string>{};
  n.stunServers = settings.stunServers;
  std::vector<STUNVerificationGroup> groups;
  // One verification group per STUN server, in the same order.
  for (const std::string& s : settings.stunServers) {
    STUNVerificationGroup g;
    // The IP is set only when the server text parses as an address with a port; otherwise it stays
    // unset and is encoded as an empty string.
    if (auto a = AddrPort::Parse(s)) g.IP = a->Addr();
    std::vector<std::uint16_t> ports;
    // Ports 55077 through 55086 inclusive, ten in all.
    for (std::uint16_t p = 55077; p <= 55086; ++p) ports.push_back(p);
    g.Ports = std::move(ports);
    groups.push_back(std::move(g));
  }
  n.stunVerificationGroups = std::move(groups);
  n.turnServers = settings.turnServers;
  n.turnUsername = settings.turnUsername;
  n.turnPassword = settings.turnPassword;
  return n;
}

// Builds a new document: a fresh identity, a random 32-byte recovery key, an empty peers object
// and the network from the settings. It is validated before being returned.
Result<persistentState> newPersistentState(const DeploymentSettings& settings) {
  auto id = generateEd25519Identity();
  if (!id) return Fail(Wrapf("state: generate publisher Ed25519 key: ", id.error()));
  auto hash = publisherHash(id->publicKey);
  if (!hash) return Fail(hash.error());
  persistentState doc;
  doc.version = kStateVersion;
  doc.identity.publisherPrivateKey = std::move(id->privateKey);
  doc.identity.publisherPublicKey = std::move(id->publicKey);
  doc.identity.hash = std::move(*hash);
  doc.identity.keeperRecoveryKey = HexEncode(crypto::RandomArray<32>());
  doc.peers = JsonValue::Object();
  doc.network = initialNetworkState(settings);
  if (Status s = validateIdentity(doc.identity); !s) return Fail(s.error());
  return doc;
}

namespace {

// Made up front, so that running out of memory never needs memory to say so.
const Error ErrStateNoMemory = Error::Wrap("state: out of memory while loading", dropcfg::ErrNoMemory);

// The settings are asked for only when the file does not exist, and the new document is flagged as
// created but not written here. Any other read error is wrapped and returned. A file that was read
// must decode, carry kStateVersion and hold a valid identity.
Result<LoadedState> LoadState(const std::string& path, const SettingsSource& settings) {
  auto text = dropcfg::ReadWholeFile(path, dropcfg::kMaxStateFileBytes);
  if (!text) {
    if (Is(text.error(), dropcfg::ErrNotExist)) {
      auto s = settings();
      if (!s) return Fail(s.error());
      auto doc = newPersistentState(*s);
      if (!doc) return Fail(doc.error());
      return LoadedState{std::move(*doc), true};
    }
    return Fail(Wrapf("state: read: ", text.error()));
  }
  auto doc = decodeState(*text);
  if (!doc) return Fail(Wrapf("state: decode: ", doc.error()));
  if (doc->version != kStateVersion)
    return Fail(fmt::format("state: unsupported version {}", doc->version));
  if (Status s = validateIdentity(doc->identity); !s) return Fail(s.error());
  return LoadedState{std::move(*doc), false};
}

}  // namespace

// A std::bad_alloc thrown anywhere in LoadState, settings and decoding included, ends up here.
Result<LoadedState> loadStateCandidate(const std::string& path, const SettingsSource& settings) {
  try {
    return LoadState(path, settings);
  } catch (const std::bad_alloc&) {
    // Whatever was built is released by now; the start fails with an error instead of ending.
    return Fail(ErrStateNoMemory);
  }
}

Status writeState(const std::string& path, const persistentState& doc) {
  // An invalid identity is refused before anything is encoded, so it never reaches the file.
  if (Status s = validateIdentity(doc.identity); !s) return s;
  const std::string text = encodeState(doc);
  // A document read from a compact file can indent past the read limit; written, it would lock
  // every later start out.
  return dropcfg::WriteStateText(path, text);
}

// Copies the document and turns each present but empty network or funding list into an absent one,
// so it is written as null; peers, keeper and migration are copied unchanged.
persistentState clone(const persistentState& doc) {
  persistentState c = doc;
  DropEmpty(c.network.rosterBootstrap);
  DropEmpty(c.network.vorLaneNodeBlacklist);
  DropEmpty(c.network.stunServers);
  DropEmpty(c.network.stunVerificationGroups);
  DropEmpty(c.network.turnServers);
  if (c.funding.transaction) {
    DropEmpty(c.funding.transaction->outputValues);
    DropEmpty(c.funding.transaction->expectedOutputHashes);
  }
  return c;
}

}  // namespace wd::session

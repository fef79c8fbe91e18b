/*
 * Tests for the state file's text form, its loader and writer, the session store and the
 * deployment settings. Each test makes its documents with newPersistentState and its files in its
 * own TempDir, so no test sees another's files. Reads go through loadStateCandidate or
 * decodeState, and writes through writeState, sessionStore or dropcfg::ForgetPeers. The tests
 * check that a refused load or write leaves the file byte for byte as it was and leaves no
 * temporary in the folder. Error texts are compared exactly, and several cases check that a
 * damaged file's content never shows up in an error.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "dropcfg/files.h"
#include "dropcfg/forget_peers.h"
#include "session/network.h"
#include "session/state.h"
#include "session/store.h"
#include "session/test_support.h"

namespace wd::session {
namespace {

using testing::GetFile;
using testing::LocalSettings;
using testing::PutFile;
using testing::TempDir;

// A settings source that always returns the local test settings. loadStateCandidate calls it only
// when the file is missing, so for an existing file it is never asked.
SettingsSource Settings() {
  return [] { return Result<DeploymentSettings>(LocalSettings()); };
}

// A fresh document. Each call generates a new identity and key pair, which is what the first test
// relies on to tell two documents apart.
persistentState NewDoc() {
  auto d = newPersistentState(LocalSettings());
  EXPECT_TRUE(d);
  return *d;
}

// Replaces every occurrence of `from` in `text`.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text (p + to.size()), so a `to` that contains `from` is
  // not matched again. For example, replacing "a" with "aa" in "a" gives "aa", and the next search
  // starts at index 2, finds nothing and ends the loop.
  for (auto p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
    text.replace(p, from.size(), to);
  return text;
}

// Two documents never share keys. The private key text is the seed followed by the public key, so
// its characters from 64 onward equal the public key text.
TEST(StateFile, ANewDocumentHoldsAFreshIdentityAndTheDeploymentNetwork) {
  persistentState a = NewDoc();
  persistentState b = NewDoc();
  EXPECT_NE(a.identity.publisherPublicKey, b.identity.publisherPublicKey);
  EXPECT_NE(a.identity.keeperRecoveryKey, b.identity.keeperRecoveryKey);
  EXPECT_EQ(a.identity.publisherPrivateKey.substr(64), a.identity.publisherPublicKey);
  EXPECT_TRUE(validateIdentity(a.identity));

  // The encoded form puts members in a fixed order and writes a present but empty exclusion list
  // as [].
  std::string text = encodeState(a);
  // Member order, the empty exclusion list, one group per STUN address, the final line feed.
  std::vector<std::string> order = {"\"version\": 5", "\"identity\"", "\"peers\": {}", "\"keeper\": {}",
                                    "\"network\"", "\"vorLaneNodeBlacklist\": []", "\"funding\"",
                                    "\"initialFundingComplete\": false"};
  // Each find starts where the previous match began, so the listed fragments must occur in this
  // order.
  std::size_t at = 0;
  for (const auto& o : order) {
    auto p = text.find(o, at);
    ASSERT_NE(p, std::string::npos) << o << "\n" << text;
    at = p;
  }
  // An absent raw member is left out of the text entirely, and so is an absent funding
  // transaction.
  EXPECT_EQ(text.find("allowedPorts"), std::string::npos);
  EXPECT_EQ(text.find("\"transaction\""), std::string::npos);
  // The exact indentation of a STUN verification group from the local settings: the group's
  // members at eight spaces and its ports at ten.
  EXPECT_NE(text.find("\"IP\": \"127.0.0.3\",\n        \"Ports\": [\n          55077,"), std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 4), "{\n  ");

  // The text reads back to an equal document, key texts included.
  auto back = decodeState(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, a);
}

// Every case below is a file that exists, so the settings source must never be asked. A refused
// identity gives an error whose text starts with "state: " followed by the specific fault.
TEST(StateFile, LoadingChecksVersionAndIdentity) {
  persistentState good = NewDoc();
  const std::string text = encodeState(good);
  const auto& id = good.identity;
  // Only the first letter a to f is raised to upper case. The text keeps its length and its hex
  // value, so only the case rule can refuse it.
  std::string upper = id.publisherPublicKey;
  for (char& c : upper)
    if (c >= 'a' && c <= 'f') {
      c = static_cast<char>(c - 'a' + 'A');
      break;
    }
  // A second document whose hash is well-formed hex but belongs to a different public key.
  persistentState other = NewDoc();
  struct Case {
    const char* name;
    std::string text;
    // The prefix the error must start with.
    std::string want;  // empty: loads
  } cases[] = {
      {"as written", text, ""},
      {"names in other case", Replace(Replace(text, "\"version\"", "\"Version\""), "\"hash\"", "\"HASH\""), ""},
      {"version 4", Replace(text, "\"version\": 5", "\"version\": 4"), "state: unsupported version 4"},
      {"version missing", Replace(text, "\"version\": 5,", ""), "state: unsupported version 0"},
      {"upper-case public key",
       Replace(text, "\"publisherPublicKey\": \"" + id.publisherPublicKey, "\"publisherPublicKey\": \"" + upper),
       "state: invalid publisher public key: expected lowercase hexadecimal"},
      {"short private key", Replace(text, id.publisherPrivateKey, id.publisherPrivateKey.substr(2)),
       "state: invalid publisher private key: decoded length 63, want 64"},
      {"odd private key", Replace(text, id.publisherPrivateKey, id.publisherPrivateKey.substr(1)),
       "state: invalid publisher private key: encoding/hex: odd length hex string"},
      {"hash of another key", Replace(text, id.hash, other.identity.hash),
       "state: publisher hash does not match the public key"},
      {"bad recovery key", Replace(text, id.keeperRecoveryKey, "00"),
       "state: invalid recovery key: decoded length 1, want 32"},
      {"wrong type", Replace(text, "\"initialFundingComplete\": false", "\"initialFundingComplete\": 0"),
       "state: decode: json: cannot unmarshal number into initialFundingComplete of type bool"},
      {"version as text", Replace(text, "\"version\": 5", "\"version\": \"5\""),
       "state: decode: json: cannot unmarshal string into version of type integer"},
      {"truncated", text.substr(0, text.size() / 2), "state: decode: "},
  };
  // Each case runs in its own folder. The asked flag checks that an existing file, readable or
  // not, never reaches the settings source.
  for (const auto& c : cases) {
    TempDir t;
    PutFile(t.File("state.json"), c.text);
    bool asked = false;
    auto r = loadStateCandidate(t.File("state.json"), [&] {
      asked = true;
      return Result<DeploymentSettings>(LocalSettings());
    });
    EXPECT_FALSE(asked) << c.name;
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_FALSE(r->created);
      EXPECT_EQ(r->state.identity, good.identity) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.name << ": " << r.error().Message();
    }
  }
  {
    // The refusal of the upper-case key also matches ErrNotLowerHex through Is, so a caller can
    // test the cause without matching the text.
    TempDir t;
    PutFile(t.File("state.json"), Replace(text, "\"publisherPublicKey\": \"" + id.publisherPublicKey,
                                          "\"publisherPublicKey\": \"" + upper));
    auto r = loadStateCandidate(t.File("state.json"), Settings());
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrNotLowerHex));
  }
}

// A missing file gives a document built from the settings, with created set, and the folder stays
// empty: loading never writes.
TEST(StateFile, AMissingFileGivesANewDocumentThatIsNotWritten) {
  TempDir t;
  auto r = loadStateCandidate(t.File("state.json"), Settings());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->created);
  EXPECT_EQ(r->state.network, initialNetworkState(LocalSettings()));
  EXPECT_TRUE(t.Names().empty());

  // Settings are needed only here; their failure is the load's.
  auto failing = loadStateCandidate(t.File("state.json"),
                                    [] { return Result<DeploymentSettings>(Fail("settings: gone")); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(), "settings: gone");

  // A folder in place of the file is a read error.
  ASSERT_EQ(::mkdir(t.File("dir").c_str(), 0700), 0);
  // A path that names a folder fails when read, not as a missing file, so no new document is made
  // for it.
  auto dir = loadStateCandidate(t.File("dir"), Settings());
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().Message().starts_with("state: read: ")) << dir.error().Message();
}

// Raw members keep their number texts, including one beyond 64 bits, as well as their escapes and
// member order (b before a). An unknown member is dropped on the rewrite.
TEST(StateFile, CarriedMembersSurviveAndUnknownOnesDoNot) {
  TempDir t;
  persistentState doc = NewDoc();
  std::string text = encodeState(doc);
  // This replacement removes the keeper member, so the loaded map is empty and is then written as
  // {}.
  text = Replace(text, "\"keeper\": {},",
                 "\"allowedPorts\": [1, 123456789012345678901234567890, {\"x\": null}],\n"
                 "  \"Extra\": 1,\n  \"migration\": {\"b\": 1.50, \"a\": \"\\u0001\"},");
  text = Replace(text, "\"peers\": {},", "\"peers\": {\"p\": true},");
  PutFile(t.File("state.json"), text);
  auto r = loadStateCandidate(t.File("state.json"), Settings());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(writeState(t.File("state.json"), r->state));
  std::string out = GetFile(t.File("state.json"));
  EXPECT_NE(out.find("\"allowedPorts\": [\n    1,\n    123456789012345678901234567890,\n    {\n"
                     "      \"x\": null\n    }\n  ]"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"migration\": {\n    \"b\": 1.50,\n    \"a\": \"\\u0001\"\n  }"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\"peers\": {\n    \"p\": true\n  }"), std::string::npos) << out;
  EXPECT_NE(out.find("\"keeper\": {}"), std::string::npos) << out;  // absent map written empty
  EXPECT_EQ(out.find("Extra"), std::string::npos);
  // Exact 64-bit values in the funding intent.
  persistentState withIntent = r->state;
  fundingIntent in;
  in.kind = "charge";
  in.value = UINT64_MAX;
  in.index = 99999;
  in.input.value = 18446744073709551614u;
  in.outputValues = std::vector<std::uint64_t>{92233720368547};
  withIntent.funding.transaction = in;
  auto again = decodeState(encodeState(withIntent));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, withIntent);
}

// In dup, the second turnPassword replacement turns the original password string into the value of
// an unknown member "x", which is ignored. The password itself is null, so it stays empty.
TEST(StateFile, LenientReadingRules) {
  persistentState doc = NewDoc();
  std::string text = encodeState(doc);
  // A later duplicate decodes over the earlier one; null keeps a scalar and drops a list.
  std::string dup = Replace(text, "\"turnUsername\": \"wdp2p\"",
                            "\"turnUsername\": \"first\", \"TURNUSERNAME\": \"second\"");
  dup = Replace(dup, "\"turnPassword\": \"", "\"turnPassword\": null, \"x\": \"");
  dup = Replace(dup, "\"vorLaneNodeBlacklist\": []", "\"vorLaneNodeBlacklist\": null");
  auto r = decodeState(dup);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->network.turnUsername, "second");
  EXPECT_EQ(r->network.turnPassword, "");
  EXPECT_FALSE(r->network.vorLaneNodeBlacklist.has_value());
  // Out-of-range and fractional numbers are type errors.
  for (const char* bad : {"\"Ports\": [\n          65536", "\"Ports\": [\n          1.5",
                          "\"Ports\": [\n          -1"}) {
    std::string t = Replace(text, "\"Ports\": [\n          55077", bad);
    EXPECT_FALSE(decodeState(t)) << bad;
  }
  // An IP member must hold a literal address; a host name is refused as the decode runs.
  EXPECT_FALSE(decodeState(Replace(text, "\"IP\": \"127.0.0.1\"", "\"IP\": \"localhost\"")));
}

// A damaged file's error says where and what went wrong, and never carries what the file held
// there: the start-up error reaches the window, and the file holds the private key.
TEST(StateFile, ErrorsOfADamagedFileGiveThePlaceAndTheFaultButNotTheContent) {
  // Each case damages the file at the private key and checks two things: the exact error, and that
  // the listed secret fragment is absent from it.
  persistentState doc = NewDoc();
  const std::string text = encodeState(doc);
  const std::string key = doc.identity.publisherPrivateKey;
  const std::string quoted = "\"" + key + "\"";
  // keyAt is the position of the opening quote. substr(0, keyAt + 101) therefore keeps that quote
  // and the first 100 key characters, and the first case cuts there.
  const std::size_t keyAt = text.find(quoted);
  ASSERT_NE(keyAt, std::string::npos);
  const std::string digits = "52713904861274093816";  // a damaged key that reads as a number
  struct Case {
    const char* name;
    std::string text;
    std::string want;
    std::string secret;  // never in the error
  } cases[] = {
      {"cut inside the private key", text.substr(0, keyAt + 101),
       "state: decode: json: line 4, column 129: syntax error while parsing value - invalid string: "
       "missing closing quote",
       key.substr(0, 100)},
      {"quotes lost around the private key", Replace(text, quoted, "x" + key),
       "state: decode: json: line 4, column 28: syntax error while parsing value - invalid literal",
       key.substr(0, 8)},
      {"control character inside the private key",
       Replace(text, quoted, "\"" + key.substr(0, 64) + "\x01" + key.substr(64) + "\""),
       "state: decode: json: line 4, column 93: syntax error while parsing value - invalid string: control "
       "character U+0001 (SOH) must be escaped to \\u0001",
       key.substr(0, 64)},
      {"private key read as a number", Replace(text, quoted, digits),
       "state: decode: json: cannot unmarshal number into publisherPrivateKey of type string", digits},
      {"number out of range", Replace(text, "\"version\": 5", "\"version\": 1e99999"),
       "state: decode: json: line 2, column 20: number out of range", "99999"},
      {"key in an address", Replace(text, "\"IP\": \"127.0.0.1\"", "\"IP\": \"" + key + "\""),
       "state: decode: json: invalid address in IP", key},
  };
  for (const auto& c : cases) {
    TempDir t;
    PutFile(t.File("state.json"), c.text);
    auto r = loadStateCandidate(t.File("state.json"), Settings());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    EXPECT_EQ(r.error().Message().find(c.secret), std::string::npos) << c.name << ": " << r.error().Message();
  }

  // A list of the network section holding what is not an address is refused by its place.
  persistentState damaged = doc;
  // The decoder takes any string in stunServers. readDaemonConfig is what refuses a non-address,
  // naming the list and the entry counted from 1, and it does not echo the entry.
  damaged.network.stunServers = std::vector<std::string>{"127.0.0.1:3478", key};
  auto cfg = readDaemonConfig(damaged);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "state: network stunServers: entry 2: not a literal address and port");
  EXPECT_TRUE(Is(cfg.error(), ErrInvalidAddress));
}

// Reading costs far more memory than the file's size, so a file far beyond any real one is
// refused by its size before anything is parsed, by the loader and by the clearing of peers.
TEST(StateFile, AFileFarBeyondAnyRealOneIsRefusedBeforeItIsRead) {
  const std::string text = encodeState(NewDoc());
  // A real document is under one hundredth of the limit, so the limit only ever stops damaged or
  // foreign files.
  ASSERT_LT(text.size() * 100, dropcfg::kMaxStateFileBytes) << "the limit is far beyond a real file";
  struct Case {
    const char* name;
    std::size_t size;  // the text padded with white space, or a sparse file of zeros when smaller
    bool refused;
  } cases[] = {
      {"at the limit", dropcfg::kMaxStateFileBytes, false},
      {"one byte over", dropcfg::kMaxStateFileBytes + 1, true},
      {"100 MB", 100u << 20, true},
  };
  for (const auto& c : cases) {
    TempDir t;
    const std::string p = t.File("state.json");
    // Sizes under 10 MiB are a real document padded with trailing spaces, so the file at the limit
    // is valid and loads. Larger sizes are sparse files made with truncate, which use no disk
    // space and are refused by their size alone.
    if (c.size < (10u << 20)) {
      std::string padded = Replace(text, "\"peers\": {}", "\"peers\": {\"a\": 1}");
      padded.resize(c.size, ' ');
      PutFile(p, padded);
    } else {
      PutFile(p, "");
      ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(c.size)), 0);
    }
    // The loader and the peer clearing run on the same file. Clearing at the limit rewrites it,
    // and that is fine because loaded was taken first.
    auto loaded = loadStateCandidate(p, Settings());
    Status forgot = dropcfg::ForgetPeers(p);
    if (!c.refused) {
      EXPECT_TRUE(loaded) << c.name << ": " << loaded.error().Message();
      EXPECT_TRUE(forgot) << c.name << ": " << forgot.error().Message();
      continue;
    }
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_TRUE(Is(loaded.error(), dropcfg::ErrFileTooLarge)) << c.name;
    EXPECT_EQ(loaded.error().Message(),
              fmt::format("state: read: {}: file too large: more than {} bytes", p, dropcfg::kMaxStateFileBytes));
    ASSERT_FALSE(forgot) << c.name;
    EXPECT_TRUE(Is(forgot.error(), dropcfg::ErrFileTooLarge)) << c.name;
  }
}

// Both readers bound the nesting and name the bracket too many; a member nested thousands deep
// once took minutes and hundreds of megabytes to indent at every start.
TEST(StateFile, BothReadersRefuseNestingDeeperThanTheBoundByItsPlace) {
  // The document is level one, so a member made of n nested lists reaches n + 1 levels.
  // kMaxStateDepth - 1 lists are exactly at the bound, and kMaxStateDepth lists are one over.
  const std::string text = encodeState(NewDoc());
  // The document is the first level: a member of `lists` nested lists makes lists + 1.
  auto withMember = [&](std::size_t lists) {
    return Replace(text, "\"peers\": {}",
                   "\"peers\": {\"a\": 1}, \"migration\": " + std::string(lists, '[') +
                       std::string(lists, ']'));
  };
  // The document's first list opens at column 35 of line 9, so the list too many at column 98.
  const std::string place = "json: line 9, column 98: nesting deeper than 64 levels";
  struct Case {
    const char* name;
    std::size_t lists;
    bool refused;
  } cases[] = {
      {"as deep as the bound", dropcfg::kMaxStateDepth - 1, false},
      {"one level deeper", dropcfg::kMaxStateDepth, true},
      {"thousands deep", 9998, true},
  };
  // When a file is refused, both readers give the same place text, and the file is not touched. At
  // the bound, the file ForgetPeers writes back must load again.
  for (const auto& c : cases) {
    TempDir t;
    const std::string p = t.File("state.json");
    const std::string before = withMember(c.lists);
    PutFile(p, before);
    auto loaded = loadStateCandidate(p, Settings());
    Status forgot = dropcfg::ForgetPeers(p);
    if (!c.refused) {
      EXPECT_TRUE(loaded) << c.name << ": " << loaded.error().Message();
      ASSERT_TRUE(forgot) << c.name << ": " << forgot.error().Message();
      EXPECT_TRUE(loadStateCandidate(p, Settings())) << c.name << ": the rewritten file";
      continue;
    }
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_TRUE(Is(loaded.error(), dropcfg::ErrJsonTooDeep)) << c.name;
    // The 9998-deep case gives the same place as the one-over case, since the error is raised at
    // the first bracket beyond the bound.
    EXPECT_EQ(loaded.error().Message(), "state: decode: " + place) << c.name;
    ASSERT_FALSE(forgot) << c.name;
    EXPECT_TRUE(Is(forgot.error(), dropcfg::ErrJsonTooDeep)) << c.name;
    EXPECT_EQ(forgot.error().Message(), place) << c.name;
    EXPECT_EQ(GetFile(p), before) << c.name;
  }
}

// Indenting lengthens a document: neither writer writes a text its reader would refuse. The
// write fails, the file stays as it was, no temporary is left, and the file still loads.
TEST(StateFile, NeitherWriterWritesWhatItsReaderRefuses) {
  const std::size_t limit = dropcfg::kMaxStateFileBytes;
  persistentState base = NewDoc();
  base.peers = dropcfg::JsonValue::Object({{"a", dropcfg::JsonValue::Number("1")}});
  // The document in compact form, as a hand-edited or foreign file may hold it.
  auto compact = [](const persistentState& doc) {
    // Parses the indented text and writes it out with no white space. The reader takes this form,
    // but it is shorter than what either writer produces.
    auto tree = dropcfg::ParseJson(encodeState(doc));
    EXPECT_TRUE(tree);
    std::string out;
    if (tree) dropcfg::WriteJsonCompact(out, *tree);
    return out;
  };
  // `doc` with one keeper record of `n` characters.
  auto withRecord = [](persistentState doc, std::size_t n) {
    doc.keeper["k"] = std::string(n, 'A');
    return doc;
  };
  // A refusal must carry the given sentinel, leave the file as it was, leave only state.json in
  // the folder (so no temporary) and keep the file loadable.
  auto expectRefused = [&](const TempDir& t, const std::string& p, const Status& s,
                           const std::string& before, const Error& sentinel, const char* what) {
    ASSERT_FALSE(s) << what;
    EXPECT_TRUE(Is(s.error(), sentinel)) << what << ": " << s.error().Message();
    EXPECT_EQ(GetFile(p), before) << what;
    EXPECT_EQ(t.Names(), std::vector<std::string>{"state.json"}) << what;
    EXPECT_TRUE(loadStateCandidate(p, Settings())) << what;
  };

  {
    // A compact keeper map of 0.95 MiB that the reader takes, over 1 MiB once indented.
    persistentState big = base;
    // There are 23,800 keys of 32 hex characters with empty records. Their compact text fits under
    // the limit, but the indentation added to each entry pushes the written text over it.
    for (int i = 0; big.keeper.size() < 23'800; i++) big.keeper[fmt::format("{:032x}", i)] = "";
    const std::string before = compact(big);
    ASSERT_LT(before.size(), limit);
    ASSERT_GT(encodeState(big).size(), limit);
    TempDir t;
    const std::string p = t.File("state.json");
    PutFile(p, before);
    auto loaded = loadStateCandidate(p, Settings());
    ASSERT_TRUE(loaded) << loaded.error().Message();
    Status forgot = dropcfg::ForgetPeers(p);
    expectRefused(t, p, forgot, before, dropcfg::ErrFileTooLarge, "clearing the peers");
    if (!forgot) {
      EXPECT_TRUE(forgot.error().Message().starts_with(fmt::format("write {}: file too large: ", p)))
          << forgot.error().Message();
      EXPECT_TRUE(forgot.error().Message().ends_with(fmt::format(" bytes, more than {}", limit)))
          << forgot.error().Message();
    }
    // The loaded document is the same one, yet writeState refuses it too, because it checks its
    // own indented output against the limit.
    expectRefused(t, p, writeState(p, loaded->state), before, dropcfg::ErrFileTooLarge,
                  "writing the loaded document");
  }
  {
    // The writer's text at the limit is written, one byte more is not.
    const std::size_t fixed = encodeState(withRecord(base, 0)).size();
    TempDir t;
    const std::string p = t.File("state.json");
    ASSERT_TRUE(writeState(p, withRecord(base, limit - fixed)));
    const std::string before = GetFile(p);
    EXPECT_EQ(before.size(), limit);
    expectRefused(t, p, writeState(p, withRecord(base, limit - fixed + 1)), before,
                  dropcfg::ErrFileTooLarge, "the writer one byte over");
  }
  {
    // The same for the clearing of peers, whose text is its own (members sorted).
    TempDir probe;
    PutFile(probe.File("state.json"), compact(withRecord(base, 0)));
    ASSERT_TRUE(dropcfg::ForgetPeers(probe.File("state.json")));
    const std::size_t fixed = GetFile(probe.File("state.json")).size();
    TempDir t;
    const std::string p = t.File("state.json");
    PutFile(p, compact(withRecord(base, limit - fixed)));
    ASSERT_TRUE(dropcfg::ForgetPeers(p));
    EXPECT_EQ(GetFile(p).size(), limit);
    const std::string before = compact(withRecord(base, limit - fixed + 1));
    PutFile(p, before);
    expectRefused(t, p, dropcfg::ForgetPeers(p), before, dropcfg::ErrFileTooLarge,
                  "clearing the peers one byte over");
  }
  {
    // A document made in memory nested deeper than the reader takes.
    TempDir t;
    const std::string p = t.File("state.json");
    ASSERT_TRUE(writeState(p, base));
    const std::string before = GetFile(p);
    persistentState deep = base;
    // The empty array wrapped kMaxStateDepth - 1 times makes kMaxStateDepth nested lists. With the
    // document's own level that is one beyond the bound, so writeState refuses a document that
    // exists only in memory.
    deep.migration = dropcfg::JsonValue::Array();
    for (std::size_t i = 1; i < dropcfg::kMaxStateDepth; i++)
      deep.migration = dropcfg::JsonValue::Array({std::move(*deep.migration)});
    expectRefused(t, p, writeState(p, deep), before, dropcfg::ErrJsonTooDeep, "nested too deep");
  }
}

TEST(StateFile, ACopyDropsEmptyListsSoAnEmptyExclusionListIsWrittenAsNull) {
  // A new document has an exclusion list that is present but empty. The copy makes it absent, and
  // it is then written as null rather than [].
  persistentState doc = NewDoc();
  ASSERT_TRUE(doc.network.vorLaneNodeBlacklist && doc.network.vorLaneNodeBlacklist->empty());
  persistentState c = clone(doc);
  EXPECT_FALSE(c.network.vorLaneNodeBlacklist.has_value());
  EXPECT_NE(encodeState(c).find("\"vorLaneNodeBlacklist\": null"), std::string::npos);
  EXPECT_EQ(c.network.stunServers, doc.network.stunServers);
}

TEST(StateFile, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir t;
  std::string p = t.File("state.json");
  persistentState doc = NewDoc();
  ASSERT_TRUE(writeState(p, doc));
  // A new file is created with mode 0600 whatever the umask allows for other files.
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string before = GetFile(p);

  // An invalid identity is refused before anything is written.
  persistentState bad = doc;
  // An all-zero hash is well-formed hex but does not match the public key, so validation refuses
  // the write before any file operation.
  bad.identity.hash = std::string(64, '0');
  auto s = writeState(p, bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "state: publisher hash does not match the public key");

  // A rename that fails (a folder in the way) leaves the folder and no temporary.
  std::string blocked = t.File("blocked");
  // The target is a folder that is not empty, so renaming the temporary over it fails. The
  // temporary would sit in t, beside the target, and the check there finds none.
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  PutFile(blocked + "/keep", "x");
  auto r = writeState(blocked, doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(GetFile(p), before);
  for (const auto& n : t.Names()) EXPECT_FALSE(n.starts_with(kStateTempPrefix)) << n;
}

TEST(SessionStore, RecordsRoundTripAndFailedWritesChangeNothing) {
  TempDir t;
  std::string p = t.File("state.json");
  sessionStore store(p, NewDoc());
  ASSERT_TRUE(store.WriteCurrent());
  Context ctx = Context::Background();
  // Records are stored as standard Base64. The bytes 00 01 02 FA become "AAEC+g==": six-bit groups
  // 0, 0, 4, 2, 62, 32, followed by two padding characters.
  std::vector<std::uint8_t> rec = {0, 1, 2, 250};
  ASSERT_TRUE(store.PersistTargetState(ctx, "0123456789abcdef0123456789abcdef", rec));
  ASSERT_TRUE(store.PersistTargetState(ctx, "keeper/publication", std::vector<std::uint8_t>{7}));
  auto got = store.LoadTargetState(ctx, "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, rec);
  // The file equals the store: reloading gives the same records, keys in byte order.
  std::string text = GetFile(p);
  // Keeper keys sit in a std::map, so '0' (0x30) sorts before 'k' (0x6b) in the file as well.
  EXPECT_LT(text.find("\"0123456789abcdef"), text.find("\"keeper/publication\""));
  EXPECT_NE(text.find("\"AAEC+g==\""), std::string::npos) << text;

  // An empty record reads back as absent; so does an unknown key.
  ASSERT_TRUE(store.PersistTargetState(ctx, "keeper/publication", {}));
  auto empty = store.LoadTargetState(ctx, "keeper/publication");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
  auto none = store.LoadTargetState(ctx, "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // A stored text that is not Base64 is the decoder's error and stays in place.
  ASSERT_TRUE(store.Update([](persistentState& d) {
    d.keeper["bad"] = "***";
    return Ok();
  }));
  // A bad record is reported through ErrBase64Corrupt and is left in the map; loading never
  // repairs the state.
  auto bad = store.LoadTargetState(ctx, "bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrBase64Corrupt));
  EXPECT_EQ(store.Snapshot().keeper.at("bad"), "***");

  // An ended context is refused before anything happens.
  auto [done, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_FALSE(store.PersistTargetState(done, "x", rec));
  EXPECT_FALSE(store.LoadTargetState(done, "0123456789abcdef0123456789abcdef"));

  // A failed mutation or write leaves memory and disk as they were.
  std::string before = GetFile(p);
  persistentState memBefore = store.Snapshot();
  // A mutation that returns an error, and one that breaks the identity (a two-character hash), are
  // both rolled back. Neither memory nor the file shows any part of them.
  EXPECT_FALSE(store.Update([](persistentState& d) {
    d.keeper["y"] = "AA==";
    return Status(Fail("refused"));
  }));
  EXPECT_FALSE(store.Update([](persistentState& d) {
    d.identity.hash = "00";
    return Ok();
  }));
  EXPECT_EQ(GetFile(p), before);
  EXPECT_EQ(store.Snapshot(), memBefore);
}

TEST(SessionStore, ConcurrentWritersNeverDropEachOthersChanges) {
  TempDir t;
  std::string p = t.File("state.json");
  sessionStore store(p, NewDoc());
  Context ctx = Context::Background();
  // Thread 0 toggles the funding intent. The other three threads each store 25 keys of their own,
  // which should total (4 - 1) * 25 = 75 records.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      for (int i = 0; i < kEach; ++i) {
        if (th == 0) {
          // The funding side: intents set and cleared through the same store.
          EXPECT_TRUE(store.Update([&](persistentState& d) {
            if (d.funding.transaction) d.funding.transaction.reset();
            else d.funding.transaction = fundingIntent{.kind = "charge", .index = 1000u + i};
            return Ok();
          }));
        } else {
          std::vector<std::uint8_t> rec = {static_cast<std::uint8_t>(th), static_cast<std::uint8_t>(i)};
          EXPECT_TRUE(store.PersistTargetState(ctx, fmt::format("k{}-{}", th, i), rec));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every record from every thread is on disk, and the reloaded file equals the store's memory, so
  // no write overwrote another with an older document.
  auto loaded = loadStateCandidate(p, Settings());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->state.keeper.size(), static_cast<std::size_t>((kThreads - 1) * kEach));
  EXPECT_EQ(loaded->state, store.Snapshot());
}

TEST(PeerIdentity, TrimsAndLowersTypedIDs) {
  persistentState doc = NewDoc();
  // A peer ID typed in upper case, with surrounding spaces and a line feed, resolves to the stored
  // lowercase key and its publisher hash.
  std::string upper = ToLowerASCII(doc.identity.publisherPublicKey);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto r = peerIdentity("  " + upper + "\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->publicKey, doc.identity.publisherPublicKey);
  EXPECT_EQ(r->hash, doc.identity.hash);
  // An empty ID, one of 63 characters, and one with a non-hex letter are all refused with
  // ErrInvalidPeerID.
  for (std::string bad : {std::string(""), std::string(63, 'a'), std::string(64, 'g')}) {
    auto e = peerIdentity(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_TRUE(Is(e.error(), ErrInvalidPeerID));
  }
}

}  // namespace
}  // namespace wd::session

namespace wd::session {
namespace {

TEST(DeploymentSettings, TheShippedLocalSettingsMakeAValidNetwork) {
  // Reads the settings file shipped in the source tree, found through WD_SOURCE_DIR, which the
  // test requires to be set.
  const char* root = std::getenv("WD_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  auto s = LoadDeploymentSettings(std::string(root) + "/deploy/wendrall-drop.settings.json");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(DecodeCanonicalSeed(s->canonicalSeed));
  EXPECT_EQ(s->turnPassword.size(), 48u);
  auto doc = newPersistentState(*s);
  ASSERT_TRUE(doc);
  // A document built from the shipped settings must pass both readDaemonConfig and
  // validateDaemonConfig.
  auto cfg = readDaemonConfig(*doc);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE(validateDaemonConfig(*cfg));
}

TEST(DeploymentSettings, AreReadStrictly) {
  // The settings reader is strict where the state reader is lenient: an unknown member, a host
  // name instead of an address, or a missing turnPassword is each an error.
  const std::string secret = "0fabf4db4fc9e28984e52b5d08b5f9df";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"turnPassword":"p","stunServer":[]})",
       "settings: decode: json: unknown field at member 2 of settings"},
      {R"({"turnPassword":"p","stunServers":["stun.example:3478"]})",
       "settings: stunServers: entry 1: not a literal address and port"},
      {R"({"stunServers":["1.2.3.4:3478"]})", "settings: turnPassword is required"},
      {R"({"turnPassword":1})", "settings: decode: json: cannot unmarshal number into turnPassword of type string"},
      // Damage never shows the password or the seed.
      {"{\n  \"turnPassword\": \"" + secret.substr(0, 20), "settings: decode: json: line 2, column 40: syntax error "
       "while parsing value - invalid string: missing closing quote"},
      {R"({"turnPassword":"p","turnServers":["1.2.3.4:3478",")" + secret + R"("]})",
       "settings: turnServers: entry 2: not a literal address and port"},
      {R"({"turnPassword":"p",")" + secret + R"(":1})",
       "settings: decode: json: unknown field at member 2 of settings"},
      {R"({"turnPassword":)" + secret.substr(1) + "}",
       "settings: decode: json: line 1, column 18: syntax error while parsing value - invalid literal"},
  };
  // Besides the exact text, no error may contain an eight-character fragment of the secret,
  // whether the secret was a password, a list entry or a member name.
  for (const auto& c : cases) {
    auto s = ParseDeploymentSettings(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().Message(), c.want);
    EXPECT_EQ(s.error().Message().find(secret.substr(1, 8)), std::string::npos) << s.error().Message();
  }
  // A seed text of "00" is refused by DecodeCanonicalSeed.
  EXPECT_FALSE(DecodeCanonicalSeed("00"));
}

}  // namespace
}  // namespace wd::session

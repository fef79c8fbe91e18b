// The key-value records' failure vocabulary: coded errors that each stand for one sentinel, the
// error of a failed publication that carries the ledger's answer, and the helpers that build and
// read them. Callers test the returned wd::Error against the sentinels with Is(); the coded
// details travel as payloads (As<kv::Error>, As<kv::PublicationError>).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sdk/ops.h"

namespace wd::kv {

enum Code : std::uint16_t {
  CodeNone = 0,
  CodeKVPairCorrupted = 1000,
  CodeNotFound = 1001,
  CodeIncompleteUTXOSet = 1002,
  CodeInvalidUTXOSet = 1004,
  CodeTransactionRejected = 2000,
  CodeNotConfirmed = 2001,
  CodeInsufficientValue = 2002,
  CodeIndexExhausted = 2003,
  CodeTooManyInputs = 2004,
  CodeTransactionTooLarge = 2005,
  CodeValueOverflow = 2006,
  CodeNotInitialized = 2007,
  CodeCarrierNotReady = 2008,
  CodeInvalidArgument = 3000,
  CodeValueTooLarge = 3001,
  CodeInvalidPrivateKey = 3002,
};

inline const wd::Error ErrKVPairCorrupted = wd::Error::New("kv: key-value pair corrupted");
inline const wd::Error ErrNotFound = wd::Error::New("kv: value not found");
inline const wd::Error ErrIncompleteUTXOSet = wd::Error::New("kv: incomplete utxo set");
inline const wd::Error ErrInvalidUTXOSet = wd::Error::New("kv: invalid utxo set");
inline const wd::Error ErrTransactionRejected = wd::Error::New("kv: transaction rejected");
inline const wd::Error ErrNotConfirmed = wd::Error::New("kv: publication not confirmed");
inline const wd::Error ErrInsufficientValue = wd::Error::New("kv: insufficient value");
inline const wd::Error ErrIndexExhausted = wd::Error::New("kv: publication index exhausted");
inline const wd::Error ErrTooManyInputs = wd::Error::New("kv: too many transaction inputs");
inline const wd::Error ErrTransactionTooLarge = wd::Error::New("kv: transaction too large");
inline const wd::Error ErrValueOverflow = wd::Error::New("kv: input value overflow");
inline const wd::Error ErrNotInitialized = wd::Error::New("kv: key not initialized");
inline const wd::Error ErrCarrierNotReady = wd::Error::New("kv: carrier not ready");
inline const wd::Error ErrInvalidArgument = wd::Error::New("kv: invalid argument");
inline const wd::Error ErrValueTooLarge = wd::Error::New("kv: value too large");
inline const wd::Error ErrInvalidPrivateKey = wd::Error::New("kv: invalid private key");

// The message of a code; "kv: unknown error" outside the table.
std::string_view MessageOf(Code code);
// The sentinel of a code, or nullptr outside the table.
const wd::Error* SentinelOf(Code code);

// A coded failure of one operation ("NewPublisher", "Init", "PublishIfDiffers",
// "ReceiveIfDiffers"). The rejection is meaningful only for CodeTransactionRejected. Inside
// namespace wd::kv this name hides the error value every call returns, which is therefore
// written wd::Error throughout the component.
struct Error {
  Code code = CodeNone;
  std::string op;
  sdk::TransactionRejection rejection = sdk::NotRejected;

  // "Op: message".
  std::string Text() const;
};

// The error value of a coded failure: its text is Error::Text() and it unwraps to the code's
// sentinel (to nothing for a code outside the table).
wd::Error NewError(Code code, std::string op,
                   sdk::TransactionRejection rejection = sdk::NotRejected);

enum PublicationStage : std::uint8_t {
  PublicationPush = 0,          // the transaction did not get through
  PublicationConfirmation = 1,  // it got through, or may have, and was not confirmed
};

struct PublicationError {
  std::string op;
  PublicationStage stage = PublicationPush;
  sdk::TransactionResult result;  // an independent copy
};

// "Op: publication push|confirmation failed: <cause text cut to 512 code points>", unwrapping
// to the cause.
wd::Error NewPublicationError(std::string op, PublicationStage stage, sdk::TransactionResult result,
                              wd::Error cause);

// The first `limit` code points of s (an invalid byte counts as one).
std::string_view CutCodePoints(std::string_view s, std::size_t limit);

// The code of the first coded error in the chain.
std::optional<Code> CodeOf(const wd::Error& err);

// Both errors in order, either side dropped when absent; nothing when both are.
std::optional<wd::Error> JoinErrors(std::optional<wd::Error> first, std::optional<wd::Error> second);

}  // namespace wd::kv

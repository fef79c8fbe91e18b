/*
 * Implements the coded error vocabulary. A static table ties each code to its sentinel, and
 * MessageOf and SentinelOf look codes up in it, falling back for any code outside it. NewError
 * builds an error whose text is "op: message", whose payload is the kv::Error and whose cause is
 * the sentinel, so both Is() and As<Error>() work on the result. NewPublicationError wraps a cause
 * and cuts only the copied text to 512 code points.
 */
#include "kv/errors.h"

#include <fmt/format.h>

#include "base/text.h"

namespace wd::kv {

namespace {

struct Entry {
  Code code;
  const wd::Error* sentinel;
};

const Entry* Find(Code code) {
  // A function-local static table with a linear scan. Codes outside it, such as CodeNone, 1003 or
  // 4000, return nullptr.
  static const Entry kTable[] = {
      {CodeKVPairCorrupted, &ErrKVPairCorrupted},
      {CodeNotFound, &ErrNotFound},
      {CodeIncompleteUTXOSet, &ErrIncompleteUTXOSet},
      {CodeInvalidUTXOSet, &ErrInvalidUTXOSet},
      {CodeTransactionRejected, &ErrTransactionRejected},
      {CodeNotConfirmed, &ErrNotConfirmed},
      {CodeInsufficientValue, &ErrInsufficientValue},
      {CodeIndexExhausted, &ErrIndexExhausted},
      {CodeTooManyInputs, &ErrTooManyInputs},
      {CodeTransactionTooLarge, &ErrTransactionTooLarge},
      {CodeValueOverflow, &ErrValueOverflow},
      {CodeNotInitialized, &ErrNotInitialized},
      {CodeCarrierNotReady, &ErrCarrierNotReady},
      {CodeInvalidArgument, &ErrInvalidArgument},
      {CodeValueTooLarge, &ErrValueTooLarge},
      {CodeInvalidPrivateKey, &ErrInvalidPrivateKey},
  };
  for (const Entry& e : kTable)
    if (e.code == code) return &e;
  return nullptr;
}

}  // namespace

std::string_view MessageOf(Code code) {
  const Entry* e = Find(code);
  // A known code's message is its sentinel's text; for example, CodeNotFound gives "kv: value not
  // found".
  return e ? std::string_view(e->sentinel->Message()) : std::string_view("kv: unknown error");
}

const wd::Error* SentinelOf(Code code) {
  const Entry* e = Find(code);
  return e ? e->sentinel : nullptr;
}

std::string Error::Text() const { return fmt::format("{}: {}", op, MessageOf(code)); }

wd::Error NewError(Code code, std::string op, sdk::TransactionRejection rejection) {
  Error e{code, std::move(op), rejection};
  std::string text = e.Text();
  std::vector<wd::Error> causes;
  // A code outside the table gets no cause, so its error unwraps to nothing while still carrying
  // its payload.
  if (const wd::Error* s = SentinelOf(code)) causes.push_back(*s);
  return wd::Error::WithPayload(std::move(text), std::move(e), std::move(causes));
}

std::string_view CutCodePoints(std::string_view s, std::size_t limit) {
  std::size_t pos = 0;
  // Each pass consumes one code point. An undecodable byte reports size 0 and still advances one
  // byte, so the loop always moves forward. For example, "\xff\xc3\xa9z" with a limit of 2 stops
  // at byte 3.
  for (std::size_t n = 0; n < limit && pos < s.size(); ++n) {
    const DecodedRune r = DecodeRuneUTF8(s.substr(pos));
    pos += r.size > 0 ? r.size : 1;
  }
  return s.substr(0, pos);
}

wd::Error NewPublicationError(std::string op, PublicationStage stage, sdk::TransactionResult result,
                              wd::Error cause) {
  // Any stage other than PublicationConfirmation prints "push", including out-of-range values.
  std::string text =
      fmt::format("{}: publication {} failed: {}", op,
                  stage == PublicationConfirmation ? "confirmation" : "push",
                  CutCodePoints(cause.Message(), 512));
  // The cause is kept whole as the unwrap target; only the message text is shortened.
  return wd::Error::WithPayload(std::move(text),
                                PublicationError{std::move(op), stage, std::move(result)},
                                {std::move(cause)});
}

std::optional<Code> CodeOf(const wd::Error& err) {
  if (const Error* e = As<Error>(err)) return e->code;
  return std::nullopt;
}

std::optional<wd::Error> JoinErrors(std::optional<wd::Error> first,
                                    std::optional<wd::Error> second) {
  if (!first) return second;
  if (!second) return first;
  // Join keeps the order, so its text lists first, then second, separated by a newline.
  return wd::Error::Join({std::move(*first), std::move(*second)});
}

}  // namespace wd::kv

// Shared by this component's sources only.
#pragma once

#include <openssl/types.h>

#include "crypto/hash.h"

namespace wd::crypto::detail {

// OpenSSL and libsodium fail on these paths only when memory runs out or the library is broken;
// no caller could recover, so the process stops with a message instead of hashing wrongly.
[[noreturn]] void Fatal(const char* what);

// libsodium must be initialised once before use; cheap after the first call.
void EnsureSodium();

// The fetched OpenSSL digest for a kind, shared by all threads for the life of the process
// (fetching per call costs more than hashing a short message).
const EVP_MD* Digest(DigestKind kind);

}  // namespace wd::crypto::detail

/*
 * Maps each batch reason to the name trace lines print, such as the nat-attempt summary's kind
 * field.
 */
#include "keeper/internal/net_types.h"

namespace wd::keeper::internal {

std::string_view stunReasonName(stunBatchReason r) {
  switch (r) {
    case stunBatchReason::stunStartup: return "startup";
    case stunBatchReason::stunDegradation: return "degradation";
    case stunBatchReason::stunRerank: return "rerank";
    case stunBatchReason::stunOrdinary: return "ordinary";
    case stunBatchReason::stunConfirmation: return "confirmation";
  }
  // Reached only by a value outside the five enumerators.
  return "unknown";
}

}  // namespace wd::keeper::internal

// A peer's record arrives from the ledger: each line of the input is one candidate line of it.
#include <cstdlib>
#include <string>
#include <string_view>

#include "keeper/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  wd::keeper::Record record;
  record.Password = "AAAAAAAAAAAAAAAAAAAAAAAA";
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line == "nil") {
      record.Candidates.push_back(nullptr);
      continue;
    }
    if (auto c = wd::ice::UnmarshalCandidate(line)) record.Candidates.push_back(*c);
  }
  wd::Status s = wd::keeper::validatePeerRecord(record);
  if (!s && !wd::Is(s.error(), wd::keeper::ErrPeerRecordInvalid)) std::abort();
  if (!wd::keeper::sameRecordSet(record, record) && s) std::abort();
  // A valid record's lines parse back to a record that is also valid and the same set.
  if (s) {
    auto back = wd::keeper::parseCandidateLines(wd::keeper::marshalCandidates(record.Candidates));
    if (!back) std::abort();
    wd::keeper::Record again{record.UfragPart, record.Password, *back};
    if (!wd::keeper::validatePeerRecord(again) || !wd::keeper::sameRecordSet(record, again))
      std::abort();
  }
  return 0;
}

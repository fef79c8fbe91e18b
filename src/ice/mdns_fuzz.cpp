// DNS message parser fuzz target: any datagram parses or is refused without reading past its
// end, and a parsed message encodes again into bytes that parse to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ice/mdns.h"

namespace {

bool SameRecords(const std::vector<wd::ice::DnsRecord>& a, const std::vector<wd::ice::DnsRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!wd::ice::DnsNameEqual(a[i].name, b[i].name) || a[i].type != b[i].type || a[i].rclass != b[i].rclass ||
        a[i].ttl != b[i].ttl || a[i].rdata != b[i].rdata)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wd::ice;
  auto msg = ParseDnsMessage(std::span<const uint8_t>(data, size));
  if (!msg) return 0;
  (void)FindMdnsAnswer(*msg, "peer.local", msg->id);  // only must not fault
  auto bytes = EncodeDnsMessage(*msg);
  // A label holding a dot byte re-encodes as two labels (the same text), or is refused when a
  // piece would be empty; a final dot is dropped, which name comparison ignores.
  if (!bytes) return 0;
  auto again = ParseDnsMessage(*bytes);
  if (!again) std::abort();
  if (again->id != msg->id || again->flags != msg->flags ||
      again->questions.size() != msg->questions.size() ||
      !SameRecords(again->answers, msg->answers) ||
      !SameRecords(again->authorities, msg->authorities) ||
      !SameRecords(again->additionals, msg->additionals))
    std::abort();
  for (std::size_t i = 0; i < msg->questions.size(); ++i)
    if (!DnsNameEqual(again->questions[i].name, msg->questions[i].name) ||
        again->questions[i].type != msg->questions[i].type ||
        again->questions[i].qclass != msg->questions[i].qclass)
      std::abort();
  return 0;
}

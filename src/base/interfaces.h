// The machine's network interfaces and their addresses.
#pragma once

#include <string>
#include <vector>

#include "base/addr.h"
#include "base/error.h"

namespace wd {

struct NetInterface {
  std::string name;
  int index = 0;
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  bool pointToPoint = false;
  // IPv4 and IPv6 addresses in the order the system lists them, each with its prefix length.
  std::vector<IPPrefix> addrs;
};

// Every interface, in index order, including those without an address.
Result<std::vector<NetInterface>> Interfaces();

}  // namespace wd

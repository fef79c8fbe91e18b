// The connection state of an ICE agent, as its state handler sees it.
#pragma once

#include <string_view>

namespace wd::ice {

enum class ConnectionState : int {
  kUnknown = 0,
  kNew = 1,
  kChecking = 2,
  kConnected = 3,
  kCompleted = 4,  // never entered by this agent
  kFailed = 5,
  kDisconnected = 6,
  kClosed = 7,
};

// "New", "Checking", "Connected", "Completed", "Failed", "Disconnected", "Closed";
// any other value "Invalid".
constexpr std::string_view ConnectionStateString(ConnectionState s) {
  switch (s) {
    case ConnectionState::kNew: return "New";
    case ConnectionState::kChecking: return "Checking";
    case ConnectionState::kConnected: return "Connected";
    case ConnectionState::kCompleted: return "Completed";
    case ConnectionState::kFailed: return "Failed";
    case ConnectionState::kDisconnected: return "Disconnected";
    case ConnectionState::kClosed: return "Closed";
    default: return "Invalid";
  }
}

}  // namespace wd::ice

// The data-channel establishment messages (DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK) and the
// payload protocol identifiers a data channel's messages carry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace wd::datachannel {

inline const Error ErrInvalidMessage = Error::New("datachannel: invalid establishment message");

// Payload protocol identifiers. An empty message travels as one byte under an "empty" PPID.
inline constexpr std::uint32_t kPpiControl = 50;
inline constexpr std::uint32_t kPpiString = 51;
inline constexpr std::uint32_t kPpiBinary = 53;
inline constexpr std::uint32_t kPpiStringEmpty = 56;
inline constexpr std::uint32_t kPpiBinaryEmpty = 57;

inline constexpr std::uint8_t kMessageAck = 0x02;
inline constexpr std::uint8_t kMessageOpen = 0x03;

enum class ChannelType : std::uint8_t {
  kReliable = 0x00,
  kReliableUnordered = 0x80,
  kPartialReliableRexmit = 0x01,
  kPartialReliableRexmitUnordered = 0x81,
  kPartialReliableTimed = 0x02,
  kPartialReliableTimedUnordered = 0x82,
};

struct Open {
  ChannelType channelType = ChannelType::kReliable;
  std::uint16_t priority = 0;
  std::uint32_t reliabilityParameter = 0;
  std::string label;
  std::string protocol;
  bool operator==(const Open&) const = default;
};
struct Ack {
  bool operator==(const Ack&) const = default;
};
using Message = std::variant<Open, Ack>;

// Reads one message. Every length is checked: an OPEN's label and protocol fill exactly the
// rest of the message, an ACK is one byte; unknown types and channel types are refused
// (ErrInvalidMessage).
Result<Message> Parse(std::span<const std::uint8_t> data);

// Fails (ErrInvalidMessage) when the label or protocol exceeds 65,535 bytes.
Result<std::vector<std::uint8_t>> Marshal(const Open& open);
std::vector<std::uint8_t> MarshalAck();

}  // namespace wd::datachannel

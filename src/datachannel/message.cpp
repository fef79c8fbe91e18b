/*
 * Reads and writes the two data-channel establishment messages as byte strings. Parse uses the
 * first byte to choose ACK or OPEN. It checks every length against the buffer before reading a
 * field, then builds the matching alternative of Message. Marshal writes an OPEN's fixed header in
 * big-endian order, followed by the label and protocol bytes, and MarshalAck yields the lone type
 * byte. Every refusal is built by Invalid, so callers can test any of them against
 * ErrInvalidMessage.
 */
#include "datachannel/message.h"

#include <fmt/format.h>

namespace wd::datachannel {

namespace {

// OPEN header layout: type 1 byte, channel type 1, priority 2, reliability parameter 4, label
// length 2, protocol length 2; the text starts at offset 12.
constexpr std::size_t kOpenHeader = 12;

// Wraps ErrInvalidMessage, adding the reason after its text, so Is(err, ErrInvalidMessage) still
// matches every refusal.
std::unexpected<Error> Invalid(std::string why) {
  return Fail(Error::Wrap(fmt::format("{}: {}", ErrInvalidMessage.Message(), why),
                          ErrInvalidMessage));
}

// Any byte outside the six listed values, such as 0x03, falls out of the switch and returns false.
bool KnownChannelType(std::uint8_t t) {
  switch (static_cast<ChannelType>(t)) {
    case ChannelType::kReliable:
    case ChannelType::kReliableUnordered:
    case ChannelType::kPartialReliableRexmit:
    case ChannelType::kPartialReliableRexmitUnordered:
    case ChannelType::kPartialReliableTimed:
    case ChannelType::kPartialReliableTimedUnordered:
      return true;
  }
  return false;
}

// Big-endian read of d[at] and d[at + 1]; the caller must already know both are in range. Bytes
// 0x00 0x0d give 13.
std::uint16_t Be16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]);
}

}  // namespace

Result<Message> Parse(std::span<const std::uint8_t> data) {
  if (data.empty()) return Invalid("empty");
  switch (data[0]) {
    case kMessageAck:
      if (data.size() != 1) return Invalid(fmt::format("ACK of {} bytes", data.size()));
      return Message(Ack{});
    case kMessageOpen: {
      if (data.size() < kOpenHeader)
        return Invalid(fmt::format("OPEN of {} bytes is shorter than its header", data.size()));
      if (!KnownChannelType(data[1]))
        return Invalid(fmt::format("unknown channel type {:#04x}", data[1]));
      // The lengths are widened to size_t before the sum. For 0xffff and 0x0001 the total is 12 +
      // 65535 + 1 = 65548, so no 16-bit wrap can make it equal a short buffer's size.
      std::size_t labelLen = Be16(data, 8), protocolLen = Be16(data, 10);
      // Equality, not <=, refuses both text that runs past the end and stray bytes after the
      // protocol.
      if (kOpenHeader + labelLen + protocolLen != data.size())
        return Invalid(fmt::format("OPEN of {} bytes declares a {}-byte label and a {}-byte protocol",
                                   data.size(), labelLen, protocolLen));
      Open o;
      o.channelType = static_cast<ChannelType>(data[1]);
      o.priority = Be16(data, 2);
      o.reliabilityParameter = static_cast<std::uint32_t>(data[4]) << 24 |
                               static_cast<std::uint32_t>(data[5]) << 16 |
                               static_cast<std::uint32_t>(data[6]) << 8 | data[7];
      // Label and protocol are copied as raw bytes; their contents are not checked.
      auto text = data.subspan(kOpenHeader);
      o.label.assign(text.begin(), text.begin() + static_cast<long>(labelLen));
      o.protocol.assign(text.begin() + static_cast<long>(labelLen), text.end());
      return Message(std::move(o));
    }
    default:
      return Invalid(fmt::format("unknown message type {:#04x}", data[0]));
  }
}

Result<std::vector<std::uint8_t>> Marshal(const Open& open) {
  // Each length must fit the 16-bit field, or bytes 8 to 11 would truncate it and Parse would read
  // different boundaries.
  if (open.label.size() > 0xffff || open.protocol.size() > 0xffff)
    return Invalid("label or protocol longer than 65535 bytes");
  std::vector<std::uint8_t> out(kOpenHeader);
  out[0] = kMessageOpen;
  out[1] = static_cast<std::uint8_t>(open.channelType);
  out[2] = static_cast<std::uint8_t>(open.priority >> 8);
  out[3] = static_cast<std::uint8_t>(open.priority);
  // For i = 0 the shift is 24, so the top byte lands first: 0xA0B0C0D0 becomes A0 B0 C0 D0 in
  // out[4] to out[7].
  for (int i = 0; i < 4; ++i)
    out[4 + i] = static_cast<std::uint8_t>(open.reliabilityParameter >> (24 - 8 * i));
  out[8] = static_cast<std::uint8_t>(open.label.size() >> 8);
  out[9] = static_cast<std::uint8_t>(open.label.size());
  out[10] = static_cast<std::uint8_t>(open.protocol.size() >> 8);
  out[11] = static_cast<std::uint8_t>(open.protocol.size());
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

std::vector<std::uint8_t> MarshalAck() { return {kMessageAck}; }

}  // namespace wd::datachannel

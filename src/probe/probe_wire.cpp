/*
 * Frames a call's message for the channel and splits one, its length already read off, into call
 * number, kind byte and body.
 */
#include "probe/probe_wire.h"

namespace dorvane {

std::string probe_message(std::uint64_t call, std::uint8_t kind, std::string_view body) {
  // The length excludes its own 4 bytes: a 5-byte body gives 8 + 1 + 5 = 14.
  const auto length = static_cast<std::uint32_t>(sizeof call + sizeof kind + body.size());
  std::string message;
  message.reserve(sizeof length + length);
  message.append(reinterpret_cast<const char*>(&length), sizeof length);
  message.append(reinterpret_cast<const char*>(&call), sizeof call);
  message.push_back(static_cast<char>(kind));
  message.append(body);
  return message;
}

ProbeMessage read_probe_message(std::string_view message) {
  ProbeMessage parts;
  if (message.size() < sizeof parts.call + sizeof parts.kind) throw WireError("probe message ends early");
  std::memcpy(&parts.call, message.data(), sizeof parts.call);
  parts.kind = static_cast<std::uint8_t>(message[sizeof parts.call]);
  // The body is a view into the caller's bytes, so `message` must outlive it.
  parts.body = message.substr(sizeof parts.call + sizeof parts.kind);
  return parts;
}

}  // namespace dorvane

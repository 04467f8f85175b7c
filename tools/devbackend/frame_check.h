// The development backend's check of what an agent sends: every frame a text
// message of pure ASCII, of a kind the agent may send, with exactly its
// members in their order and of their JSON types, and metrics frames whose
// `seq` goes up within the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace dorvane::devbackend {

class FrameChecker {
 public:
  // The rules `frame` (read from `raw`) breaks, each as one short text;
  // empty when it follows them all. One checker per session.
  std::vector<std::string> check(std::string_view raw, bool binary, const Value& frame);

 private:
  std::optional<std::int64_t> last_seq_;
};

}  // namespace dorvane::devbackend

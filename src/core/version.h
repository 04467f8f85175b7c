// The program's name and version, as every command and the hello frame show them.
#pragma once

#include <string_view>

namespace dorvane {

inline constexpr std::string_view PROGRAM_NAME = "dorvane-agent";
inline constexpr std::string_view AGENT_VERSION = DORVANE_AGENT_VERSION;

}  // namespace dorvane

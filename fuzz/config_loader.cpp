// The configuration loader: any file text gives a Config or a ConfigError,
// never another failure.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "fuzz_support.h"

using namespace dorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchDir scratch;
  fuzz::quiet_logging();
  scratch.write("agent.yaml", std::string_view(reinterpret_cast<const char*>(data), size));
  try {
    const Config config = load_config((scratch.path() / "agent.yaml").string());
    if (config.agent_id.empty()) fuzz::broken("a loaded configuration has an agent identity");
  } catch (const ConfigError&) {
  }
  return 0;
}

// The functions that turn an update helper's output into a result: the bounded
// tail kept while the child runs, the package names of an apt-get
// simulation, the reboot flag files, and the result frame that carries them.
// The tail kept in pieces equals the tail of the whole output, stays within
// its cap and is valid UTF-8; the lists stay within their caps; the result
// frame is always written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "commands/executor.h"
#include "core/text.h"
#include "fuzz_support.h"
#include "net/protocol.h"

using namespace dorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchDir run_dir;
  FuzzedDataProvider input(data, size);
  const std::size_t cap = input.ConsumeIntegralInRange<std::size_t>(0, 4096);
  const std::size_t name_cap = input.ConsumeIntegralInRange<std::size_t>(0, 300);
  run_dir.write("reboot-required", "");
  run_dir.write("reboot-required.pkgs", input.ConsumeRandomLengthString());

  std::string whole;
  OutputTail tail(cap);
  while (input.remaining_bytes() > 0) {
    const std::string chunk = input.ConsumeRandomLengthString();
    whole += chunk;
    tail.append(chunk);
  }
  const std::string kept = tail.text();
  if (kept != output_tail(to_valid_utf8(whole), cap)) fuzz::broken("the tail kept in pieces is the tail of the whole");
  if (kept.size() > cap) fuzz::broken("the tail stays within its cap");
  if (invalid_utf8_offset(kept) != std::string_view::npos) fuzz::broken("the tail is valid UTF-8");

  const auto names = parse_upgrade_sim(kept, name_cap);
  if (names.size() > name_cap) fuzz::broken("upgradable names stay within their cap");
  const auto [reboot_required, reboot_pkgs] = read_reboot_state(run_dir.path().string());
  if (!reboot_required) fuzz::broken("the flag file asks for a reboot");
  if (reboot_pkgs.size() > MAX_UPGRADABLE_NAMES) fuzz::broken("reboot packages stay within their cap");

  const CheckPayload check{names, reboot_required, reboot_pkgs};
  try {
    serialize(build_command_result("c-1", "agent-1", RESULT_SUCCESS, 0, kept, "2024-06-11T10:00:00Z",
                                   "2024-06-11T10:00:05Z", check));
  } catch (const ProtocolError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    fuzz::broken("a result carrying the helper's output is always written");
  }
  return 0;
}

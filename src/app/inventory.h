// The show-inventory command: one reading from each enabled collector,
// printed as a short plain-text report (cmd_show_inventory is declared with
// the other commands in cli.h).
#pragma once

#include <string>
#include <vector>

#include "collectors/base.h"

namespace dorvane {

// The report of `samples` (in collection order), lines joined by line feeds,
// without a final line feed. With `gpu_processes`, each GPU's line is
// followed by the processes using it ("none" when no process does).
std::string format_inventory(const std::vector<Sample>& samples, bool gpu_processes = false);

// A byte count as a short text: "?" when absent (null), else B, KB, MB, GB or
// TB, the unit chosen before rounding ("1024.0KB" for 1048575), B without
// decimals and the others with one, halves to the even digit.
std::string humanize(const MetricValue& num);

}  // namespace dorvane

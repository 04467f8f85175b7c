// The one text of a failure, as log lines, error messages and wire results show it.
#pragma once

#include <exception>
#include <string>

namespace dorvane {

// What the failure says: a Boost system error's message, any other standard
// exception's what(), "unknown failure" for anything else. Without an argument
// it describes the failure being handled (call it inside a catch block).
std::string failure_text(const std::exception_ptr& error = std::current_exception());

}  // namespace dorvane

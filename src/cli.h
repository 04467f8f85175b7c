// The command line: grammar, dispatch and the validate-config command.
#pragma once

namespace dorvane {

// The executable's entry: returns the process's exit status.
int main_entry(int argc, char** argv);

}  // namespace dorvane

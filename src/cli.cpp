#include "cli.h"

namespace dorvane {

int main_entry(int, char**) { return 0; }

}  // namespace dorvane

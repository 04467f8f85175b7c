// Remote update commands: the executor that runs the update helper and the
// runner that answers `command` frames.
#pragma once

#include "commands/executor.h"
#include "commands/runner.h"

// The command dispatcher: prints the banner, recognises precomp and decode
// (by case-insensitive prefix), prints usage texts, runs the command and
// reports any error as "<ClassName>: <message>" on standard error.
// Returns the process exit status: 0 after success or a usage text that was
// asked for, 1 after a failed command, 2 after a command line that names no
// command or lacks its input and output.
#pragma once

#include <string>
#include <vector>

#include "support/console_output.h"

namespace zarnu {

int RunCommandLine(const std::vector<std::string>& params, TConsoleOutput& console);

}  // namespace zarnu

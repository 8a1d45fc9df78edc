// The simulated PC's host: serves one world on a Unix socket until a signal or "shutdown".
#pragma once

#include <string>

namespace simpc {
// Returns the process exit status.
int serve(const std::string& socket_path, const std::string& transcript_path);
}

#pragma once
// Stand-in for the system's machine identifier (on the original platform a
// registry value): the text of /etc/machine-id, the input of machine-bound
// keys. The path can be replaced for tests.
#include <string>

namespace platform::keys {

// The machine identifier with surrounding white space removed; empty when
// the file is missing, empty or unreadable.
std::string machine_identifier();
// Reads the identifier from another file from now on (an empty path
// restores /etc/machine-id).
void set_machine_identifier_path(const std::string& path);

}  // namespace platform::keys

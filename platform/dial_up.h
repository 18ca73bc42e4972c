#pragma once
// Stand-in for the dial-up connection enumeration (RasEnumConnections).
// Linux has no dial-up connection manager: the list is always empty.
#include <cstdint>
#include <string>
#include <vector>

namespace platform::dial_up {

struct connection {
  std::string entry_name;
  std::string device_name;
};

// Returns 0 (success) and the connections.
uint32_t enumerate_connections(std::vector<connection>& out);

}  // namespace platform::dial_up

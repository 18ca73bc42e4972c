#include "kivo_traffic_log_tap.h"

namespace TrafficLog {

// The engine's log handlers are not part of the foundation: until they are
// installed the tap lets every entry pass untouched.
void logIncident(const kivo::incident::entry&) {}

}  // namespace TrafficLog

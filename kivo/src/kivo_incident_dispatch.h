#pragma once
// Incident dispatch: consumers, the shared log between reporting threads
// and the dispatcher, and the persistent ring log file.
#include <cstdint>

#include "kivo_incident.h"

namespace kivo::filesystem2 {
class path;
}

namespace kivo::incident {

namespace hidden {
// The decision when a report begins: the retained log (one reference) and
// the OR of the filters' answers, or null and 0 when nobody wants it.
log* retain_if_exists(const filter_input& input, uint32_t& bits);
// Hands the report's entry on and releases the log reference.
void submit(report& r, log* l);
}  // namespace hidden

namespace persistent_file {
// Appends the entry's text to the ring file, when a path is set.
void write(const entry& e);
// Sets the ring file's path (empty: nothing is written).
void set_path(const filesystem2::path& p);
}  // namespace persistent_file

}  // namespace kivo::incident

// The engine's traffic-log tap: every submitted entry passes through it on
// the reporting thread.
namespace TrafficLog {
void logIncident(const kivo::incident::entry& e);
}

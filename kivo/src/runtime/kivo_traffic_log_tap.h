#pragma once
// The engine's traffic-log tap: every submitted incident entry passes
// through it, synchronously, on the reporting thread.
#include "kivo_incident.h"

namespace TrafficLog {
void logIncident(const kivo::incident::entry& e);
}

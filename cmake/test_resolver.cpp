// Linked into every test executable and corpus replay: a name that no hosts
// file answers gets "not found" instead of a query to the machine's name
// servers, so no test depends on, or sends anything to, the network beyond
// loopback. A test of the system resolver itself calls it directly.
#include "platform/winsock.h"

namespace {
const bool sealed_resolver = (platform::winsock::set_fallback_resolver(platform::winsock::local_hosts_resolver), true);
}  // namespace

// The tick's status refresh. The status and statistics records replace this
// definition with theirs; until they exist there is nothing to refresh.
#include "Rtp_Session.h"

namespace Rtp {

void Session::refreshStatuses() {}

}  // namespace Rtp

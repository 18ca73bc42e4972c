// The session's periodic callback, every 200 ms from its first offer or
// answer: where the peer's media comes from, the peer's key-frame requests,
// incoming text messages that waited too long for their missing chunks and
// the status refresh, in that order.
#include "Rtp_NetworkCommon.h"
#include "Rtp_Session.h"

namespace Rtp {

void Session::tick(int32_t) {
  if (common_.natTraversal.UseIncomingMediaAddressForOutgoingMedia) {
    refreshIncomingAddresses(audio);
    refreshIncomingAddresses(video);
  }
  if (videoFastUpdate_.has_message()) {
    bool requested = false;
    {
      kivo::critical_section_lock lock(videoRecord.lock);
      requested = videoRecord.peerWantsKeyFrame;
      videoRecord.peerWantsKeyFrame = false;
    }
    if (requested) videoFastUpdate_.post();
  }
  expireIncomingTextMessages();
  refreshStatuses();
}

}  // namespace Rtp

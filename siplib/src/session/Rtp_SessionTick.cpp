// The session's periodic callback, every 200 ms from its first offer or
// answer: where the peer's media comes from, the peer's key-frame requests,
// incoming text messages that waited too long for their missing chunks and
// the status refresh, in that order.
#include "Rtp_NetworkCommon.h"
#include "Rtp_Session.h"
#include "Rtp_IceAgent.h"

namespace Rtp {

void Session::tick(int32_t) {
  // One ICE check per stream; an agent that chose other pairs than the
  // offer/answer carried sends an updated offer.
  ice->tick();
  if (ice->updateOurOffer && state_ == NotInTransaction) {
    ice->updateOurOffer = false;
    setState(PreparingOurOffer);
    finishOurOffer();
  }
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

// Whether an exchange uses ICE: both sides must do it, the peer's ICE
// records must be usable, and the default addresses must be among the
// peer's candidates (else a middlebox rewrote them: ice-mismatch).
#include "Rtp_Session.h"
#include "kivo_incident.h"

namespace Rtp {

namespace {

// A component whose candidates are listed but none is the default address.
bool componentMismatch(const Session::RemoteInfo& remote, const kivo::network::address& defaultAddress,
                       int32_t component) {
  bool listed = false;
  for (const auto& c : remote.candidates) {
    if (c->component != component) continue;
    listed = true;
    if (c->address == defaultAddress) return false;
  }
  return listed;
}

bool hasMismatch(const Session::StreamInfo& d) {
  return componentMismatch(d.remote, d.rtpAddress, 1) || componentMismatch(d.remote, d.rtcpAddress, 2);
}

bool isValid(const Session::RemoteInfo& r) {
  if (r.iceMismatch) return false;
  if (r.ufrag.size() < 4 || r.password.size() < 22) return false;
  bool rtp = false;
  for (const auto& c : r.candidates)
    if (c->component == 1) rtp = true;
  if (!rtp) return false;
  return !r.remoteCandidates || (!addressHasNoIp(r.remoteCandidates->rtp) && r.remoteCandidates->rtp.port != 0);
}

void clear(Session::RemoteInfo& r) {
  r.iceLite = false;
  r.iceMismatch = false;
  r.ufrag.clear();
  r.password.clear();
  r.candidates.clear();
  r.remoteCandidates.reset();
}

}  // namespace

bool Session::checkIceSupport(kivo::sdp::session_description* ourAnswerSdp, StreamInfo* audioMatch,
                              StreamInfo* videoMatch) {
  const bool enabled = iceInUse();
  bool mismatch = (audioMatch && hasMismatch(*audioMatch)) || (videoMatch && hasMismatch(*videoMatch));
  if (audioMatch && videoMatch && audioMatch->remote.candidates.empty() != videoMatch->remote.candidates.empty())
    mismatch = true;
  const char* reason = nullptr;
  if (mismatch)
    reason = "ICE mismatch detected.";
  else if (!enabled)
    reason = "ICE is disabled on local side.";
  else if (audioMatch && !isValid(audioMatch->remote))
    reason = "Remote ICE information for audio stream is not valid.";
  else if (videoMatch && !isValid(videoMatch->remote))
    reason = "Remote ICE information for video stream is not valid.";

  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::checkIceSupport");
    r.add_field("State", sessionStateText(state_));
    r.append_message(reason ? "\nNot going to use ICE." : "\nICE support detected.");
    if (reason) r.add_field("Reason", reason);
  }
  if (!reason) return true;
  for (StreamInfo* d : {audioMatch, videoMatch}) {
    if (!d) continue;
    if (ourAnswerSdp && d->mediaIndex >= 0 && d->mediaIndex < ourAnswerSdp->media.size()) {
      kivo::sdp::media_ice& ice = ourAnswerSdp->media[d->mediaIndex]->attributes.ice;
      ice = kivo::sdp::media_ice();
      ice.ice_mismatch = enabled && !d->remote.iceMismatch && mismatch;
    }
    clear(d->remote);
  }
  return false;
}

}  // namespace Rtp

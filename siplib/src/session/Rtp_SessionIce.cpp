// Whether an exchange uses ICE: both sides must do it, the peer's ICE
// records must be usable, and the default addresses must be among the
// peer's candidates (else a middlebox rewrote them: ice-mismatch).
#include "Rtp_IceAgent.h"
#include "Rtp_NetworkCommon.h"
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

namespace {

namespace ice = kivo::network::ice;
using ice::check_list_state;
using ice::pair_state;
using PairRef = ice::counted<ice::candidate_pair>;
using CandidateRef = ice::counted<ice::candidate>;

int32_t componentOf(const ice::candidate_pair& p) { return p.local ? p.local->component : 0; }

// The selected pair the peer's remote-candidates name: the check-list pair
// of those addresses, else one made of the candidates with those addresses
// (a peer-reflexive local one on our first host candidate when we have
// none, a new remote one). Empty when we have no candidate of the component
// at all.
PairRef remoteCandidatePair(Session::StreamIce& state, int32_t component, const kivo::network::address& local,
                            const kivo::network::address& remote, ice::role role) {
  for (const auto& p : state.checkList)
    if (componentOf(*p) == component && sameTransportAddress(p->local->address, local) &&
        sameTransportAddress(p->remote->address, remote))
      return p;
  CandidateRef l;
  for (const auto& c : state.localCandidates)
    if (c->component == component && sameTransportAddress(c->address, local)) {
      l = c;
      break;
    }
  if (!l) {
    for (const auto& c : state.localCandidates)
      if (c->component == component && c->type == ice::candidate_type::host) {
        l = ice::make_peer_reflexive_candidate(c, local);
        break;
      }
  }
  if (!l) return PairRef();
  CandidateRef r;
  for (const auto& c : state.remote.candidates)
    if (c->component == component && sameTransportAddress(c->address, remote)) {
      r = c;
      break;
    }
  if (!r) {
    r = ice::make_candidate();
    r->component = component;
    r->address = remote;
  }
  PairRef p(new ice::candidate_pair(l, r, role));
  p->check.transaction_id.generate();
  return p;
}

}  // namespace

void Session::updateIce(kivo::sdp::session_description* ourAnswerSdp, StreamInfo* audioMatch, StreamInfo* videoMatch,
                        const kivo::sdp::session_description&) {
  if (!checkIceSupport(ourAnswerSdp, audioMatch, videoMatch)) {
    stopIce();
    return;
  }
  const bool wasRunning = ice->isRunning();
  if (!wasRunning) {
    const bool lite = (audioMatch && audioMatch->remote.iceLite) || (videoMatch && videoMatch->remote.iceLite);
    ice->setRole(ourAnswerSdp && !lite ? ice::role::controlled : ice::role::controlling);
  }
  updateStreamIce(ourAnswerSdp, audio, audioMatch);
  updateStreamIce(ourAnswerSdp, video, videoMatch);

  MediaStream* listed[2] = {};
  int32_t count = 0;
  for (MediaStream* s : {static_cast<MediaStream*>(&audio), static_cast<MediaStream*>(&video)}) {
    bool was = false;
    for (int32_t i = 0; i < ice->streamCount; ++i) was = was || ice->streams[i] == s;
    if (!s->ice.checkList.empty())
      listed[count++] = s;
    else if (was)
      Ice::resetStream(*s);
  }
  if (count == 2 && listed[1]->ice.remote.mediaIndex < listed[0]->ice.remote.mediaIndex) std::swap(listed[0], listed[1]);
  ice->streams[0] = listed[0];
  ice->streams[1] = listed[1];
  ice->streamCount = count;

  bool allCompleted = true, anyRunning = false;
  for (int32_t i = 0; i < count; ++i) {
    allCompleted = allCompleted && listed[i]->ice.checkListState == check_list_state::completed;
    anyRunning = anyRunning || listed[i]->ice.checkListState == check_list_state::running;
  }
  if (allCompleted || !anyRunning) return;
  if (!wasRunning) {
    listed[0]->ice.checkList.set_initial_states();
    return;
  }
  // An updated description: start again where nothing runs, then let the
  // pairs that already succeeded unfreeze their foundations.
  if (listed[0]->ice.checkList.all_frozen() && (count < 2 || listed[1]->ice.checkList.all_frozen())) {
    ice::pair_list& list = listed[0]->ice.checkList;
    if (!list.empty()) {
      const PairRef first = list[0];
      for (const auto& p : list)
        if (p->state == pair_state::frozen && componentOf(*p) == componentOf(*first) && p->foundation == first->foundation)
          p->state = pair_state::waiting;
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    StreamIce& state = listed[i]->ice;
    for (const auto& e : state.checkList) {
      if (e->state != pair_state::succeeded || componentOf(*e) != 1) continue;
      for (const auto& p : state.checkList)
        if (p->state == pair_state::frozen && componentOf(*p) != 1 && p->foundation == e->foundation)
          p->state = pair_state::waiting;
      bool rtcpDone = !state.checkList.has_component(2);
      for (const auto& p : state.checkList)
        rtcpDone = rtcpDone || (componentOf(*p) == 2 && p->state == pair_state::succeeded && p->foundation == e->foundation);
      if (!rtcpDone) continue;
      for (int32_t k = 0; k < count; ++k) {
        if (k == i) continue;
        for (const auto& p : listed[k]->ice.checkList)
          if (p->state == pair_state::frozen && componentOf(*p) == 1 && p->foundation == e->foundation)
            p->state = pair_state::waiting;
      }
    }
  }
}

void Session::updateStreamIce(kivo::sdp::session_description* ourAnswerSdp, MediaStream& stream, StreamInfo* d) {
  StreamIce& state = stream.ice;
  const StreamIce::Remote& p = state.remote;
  const bool pExists = p.mediaIndex >= 0;
  const bool pHadCredentials = pExists && (!p.credentials.ufrag.empty() || !p.credentials.password.empty());
  const bool sameIndex = pExists && d && d->mediaIndex == p.mediaIndex;
  const bool sameCredentials =
      sameIndex && d->remote.ufrag == p.credentials.ufrag && d->remote.password == p.credentials.password;
  const bool newStart = d && !(sameIndex && pHadCredentials);
  const bool removal = pExists && !sameIndex;
  const bool restart = pHadCredentials && sameIndex && !sameCredentials;
  const bool merge = sameCredentials && state.checkListState == check_list_state::running;

  if (merge) {
    state.previousCheckList = state.checkList;
    state.previousCheckListState = state.checkListState;
  }
  if (removal || restart) {
    state.local.generate();
    Ice::resetStream(stream);
  }
  // The peer's ICE side as the agent keeps it; peer-reflexive candidates
  // learnt under unchanged credentials stay.
  StreamIce::Remote next;
  if (d) {
    next.mediaIndex = d->mediaIndex;
    next.lite = d->remote.iceLite;
    next.mismatch = d->remote.iceMismatch;
    next.credentials.ufrag = d->remote.ufrag;
    next.credentials.password = d->remote.password;
    next.candidates = d->remote.candidates;
    if (d->remote.remoteCandidates) {
      next.hasRemoteCandidates = true;
      next.remoteCandidates = *d->remote.remoteCandidates;
    }
    next.rtpAddress = d->rtpAddress;
    next.rtcpAddress = d->rtcpAddress;
    if (sameCredentials)
      for (const auto& c : state.remote.candidates)
        if (c->type == ice::candidate_type::peer_reflexive) {
          next.candidates.push_back(c);
          ++next.learnt;
        }
  }
  state.remote = std::move(next);

  const bool answerEntry = d && ourAnswerSdp && d->mediaIndex >= 0 && d->mediaIndex < ourAnswerSdp->media.size();
  if (answerEntry) {
    kivo::sdp::media_ice& attributes = ourAnswerSdp->media[d->mediaIndex]->attributes.ice;
    attributes.ice_ufrag = state.local.ufrag;
    attributes.ice_pwd = state.local.password;
  }

  if (newStart || restart || merge) {
    const int32_t limit = common_.natTraversal.Ice.MaxCandidatePairCountPerMediaStream;
    kivo::auto_ptr<ice::check_list> formed =
        ice::form_check_list(state.localCandidates, state.remote.candidates, ice->role, limit);
    state.checkList = formed ? formed->pairs : ice::pair_list();
    state.checkListState = check_list_state::running;
    if ((newStart || restart) && !state.checkList.empty()) ice->installCallback(stream);
    if (merge) {
      state.checkList.carry_over(state.validList, state.previousCheckList, pair_state::frozen);
      state.previousCheckList.clear();
    }
  }

  if (ourAnswerSdp && d && sameCredentials && ice->role == ice::role::controlled && state.remote.hasRemoteCandidates) {
    const RemoteCandidates& rc = state.remote.remoteCandidates;
    state.selectedRtp = remoteCandidatePair(state, 1, rc.rtp, d->rtpAddress, ice->role);
    if (addressHasNoIp(rc.rtcp))
      state.selectedRtcp.reset();
    else
      state.selectedRtcp = remoteCandidatePair(state, 2, rc.rtcp, d->rtcpAddress, ice->role);
  }
  if (answerEntry) updateMediaTransport(*ourAnswerSdp->media[d->mediaIndex], stream, true);
}

void Session::stopIce() {
  ice->stop();
  // A stream outside the agent (no pairable candidates) forgets the peer's
  // ICE side too: the next exchange with ICE is a new start.
  for (MediaStream* s : {static_cast<MediaStream*>(&audio), static_cast<MediaStream*>(&video)}) {
    s->ice.selectedRtp.reset();
    s->ice.selectedRtcp.reset();
    s->ice.remote = StreamIce::Remote();
  }
}

}  // namespace Rtp

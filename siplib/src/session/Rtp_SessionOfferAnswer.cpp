// The offer/answer operations the call drives the session with. Each
// exchange has two halves: the networks of the wanted streams come up first
// (someNetworkChanged finishes the half when they are ready), then our offer
// or answer is written and the call is told through the state.
#include <cstring>

#include "Rtp_Audio.h"
#include "Rtp_MediaContext.h"
#include "Rtp_NetworkCommon.h"
#include "Rtp_Session.h"
#include "Rtp_SessionSdp.h"
#include "Rtp_Video.h"
#include "kivo_convert.h"
#include "kivo_incident.h"
#include "kivo_random_fortuna.h"
#include "kivo_ticker.h"

namespace Rtp {

using kivo::sdp::media_description;
using kivo::sdp::session_description;
using D = kivo::sdp::direction;

namespace {

void newUuid(uint8_t (&out)[16]) {
  kivo::random::fortuna::generate(kivo::array_ref<uint8_t>(out, 16));
  out[6] = uint8_t((out[6] & 0x0F) | 0x40);
  out[8] = uint8_t((out[8] & 0x3F) | 0x80);
}

// Their direction for a match: the media line's, the session's, else by
// whether the media address is a hold address.
int32_t theirDirectionOf(const session_description& theirs, const Session::StreamInfo& match) {
  if (match.mediaIndex >= 0 && match.mediaIndex < theirs.media.size()) {
    const D d = theirs.media[match.mediaIndex]->attributes.direction;
    if (d != D::none) return int32_t(d);
  }
  if (theirs.attributes.direction != D::none) return int32_t(theirs.attributes.direction);
  return int32_t(addressHasNoIp(match.rtpAddress) ? D::sendonly : D::sendrecv);
}

}  // namespace

void Session::finishLog(const char* headline, const char* reason) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message(headline);
    r.add_field("State", sessionStateText(state_));
    r.append_message("\nCannot start/update RTP session.");
    r.add_field("Reason", reason);
  }
}

void Session::failUnexpectedState(const char* headline) {
  finishLog(headline, "Logic error.");
  fail(kivo::error_code{kivo::generic_error::precondition_violation, &kivo::generic_error::domain()}, KIVO_HERE,
       kivo::string("Unexpected state."));
}

void Session::subscribeTick() {
  ticker_ = kivo::ticker::subscribe(KIVO_HERE, kivo::callback<void(int)>(this, &Session::tick), 200);
}

#define RTP_SESSION_ENTRY(name)                                           \
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) { \
    r.append_message(name);                                               \
    r.add_field("State", sessionStateText(state_));                       \
  }

void Session::prepareOurOffer() {
  RTP_SESSION_ENTRY("Rtp::Session::prepareOurOffer")
  if (state_ == NotInitialized) {
    setState(PreparingOurOffer);
    subscribeTick();
    prepareFirstNetworks();
  } else if (state_ == NotInTransaction) {
    reuseNegotiatedPayloadTypes = false;
    pendingForceOffer_ = true;
    handlePendingChanges();
  }
}

void Session::forceOurOffer() {
  RTP_SESSION_ENTRY("Rtp::Session::forceOurOffer")
  if (state_ == NotInitialized || state_ == NotInTransaction) {
    prepareOurOffer();
  } else if (state_ != PreparingOurOffer) {
    pendingForceOffer_ = true;
    handlePendingChanges();
  }
}

// Every offer and answer gets new media-stream and track identities; the
// description names the media stream as its one "WMS" identifier.
void Session::renewWmsIdentity(session_description& d) {
  newUuid(mediaStreamId);
  newUuid(audioRecord.trackId);
  newUuid(videoRecord.trackId);
  kivo::sdp::text_list& ids = kivo::sdp::find_or_add_group(d.attributes.msid_semantics, "WMS");
  ids.clear();
  ids.push_back(uuidText(mediaStreamId));
}

void Session::finishOurOffer() {
  RTP_SESSION_ENTRY("Rtp::Session::finishOurOffer")
  if (common_.settings.EnableWmsSemantic) renewWmsIdentity(ourSdp);
  const bool avpf = common_.settings.Profile == Settings::Profile_::Avpf;
  const int32_t plain = avpf ? Transport::RtpAvpf : Transport::RtpAvp;
  const Settings::Srtp_& srtp = common_.srtp;
  const bool dtlsOnly = srtp.Dtls.Mode != Settings::SecurityMode::Disabled &&
                        srtp.Sdes.Mode == Settings::SecurityMode::Disabled &&
                        srtp.Zrtp.Mode == Settings::SecurityMode::Disabled && !srtp.Dtls.UseRtpSavpTransportByDefault;
  const int32_t secure = dtlsOnly ? (avpf ? Transport::UdpTlsRtpSavpf : Transport::UdpTlsRtpSavp)
                                  : (avpf ? Transport::RtpSavpf : Transport::RtpSavp);
  updateMediaDescription(ourSdp, audio, common_.context->audioRegistry(), plain, secure);
  updateMediaDescription(ourSdp, video, common_.context->videoRegistry(), plain, secure);
  updateMediaTextMessageDescription(ourSdp, text);
  ourSdp.normalize_connections();
  ++sessionVersion;
  ourSdp.origin.session_version = kivo::convert::int_to_text(sessionVersion);
  reuseNegotiatedPayloadTypes = true;
  setState(OurOfferChanged);
}

void Session::ourOfferFailed(const session_description& ourOffer) {
  RTP_SESSION_ENTRY("Rtp::Session::ourOfferFailed")
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::ourOfferFailed");
    r.add_field("Our Offer", sdpLogText(ourOffer).ref());
  }
  setState(NotInTransaction);
}

void Session::processTheirOffer(const session_description& theirOffer) {
  RTP_SESSION_ENTRY("Rtp::Session::processTheirOffer")
  if (state_ != NotInitialized && state_ != PreparingOurAnswer && state_ != OurAnswerReady &&
      state_ != NotInTransaction) {
    failUnexpectedState("Rtp::Session::processTheirOffer");
    return;
  }
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::processTheirOffer");
    r.add_field("Their Offer", sdpLogText(theirOffer).ref());
  }
  if ((state_ == PreparingOurAnswer || state_ == OurAnswerReady) && theirOffer == theirSdp) return;
  theirSdp = theirOffer;
  if (state_ == NotInitialized) {
    setState(PreparingOurAnswer);
    subscribeTick();
    prepareFirstNetworks();
    return;
  }
  setState(PreparingOurAnswer);
  initializeNetworks();
  networkChanged_.post();
}

void Session::processTheirOfferAndConclude(const session_description& theirOffer, bool conclude) {
  processTheirOffer(theirOffer);
  concludeEarlySession(conclude);
}

void Session::finishOurAnswer() {
  RTP_SESSION_ENTRY("Rtp::Session::finishOurAnswer")
  ourAnswer.reset();
  session_description answer(ourSdp);
  session_description theirs(theirSdp);
  kivo::auto_ptr<StreamInfo> audioMatch, videoMatch;
  kivo::auto_ptr<MessageStream::Info> textMatch;
  processTheirSessionDescription(answer, audioMatch, videoMatch, textMatch, theirs);
  if (!audioMatch && !videoMatch && !textMatch) {
    finishLog("Rtp::Session::finishOurAnswer", "No acceptable audio, video or text message stream.");
    setState(OurAnswerReady);
    return;
  }
  if (common_.settings.EnableWmsSemantic) {
    renewWmsIdentity(answer);
    if (ourHoldState_ == HoldState::Active) {
      if (audioMatch && (desiredMedia_ & Media::Audio) && audioMatch->mediaIndex < answer.media.size())
        addSsrcAttributes(*answer.media[audioMatch->mediaIndex], audio);
      if (videoMatch && (desiredMedia_ & Media::OutgoingVideo) && videoMatch->mediaIndex < answer.media.size())
        addSsrcAttributes(*answer.media[videoMatch->mediaIndex], video);
    }
  }
  ourSdp.swap(answer);
  ourAnswer.reset(new session_description(ourSdp));
  ourSdp.normalize_connections();
  updateIce(ourAnswer.get(), audioMatch.get(), videoMatch.get(), theirSdp);
  if (audioMatch) applyTheirOfferDirection(*audioMatch);
  if (videoMatch) applyTheirOfferDirection(*videoMatch);
  if (textMatch) textMatch->answeredByUs = 1;
  streamsSource_.post(kivo::make_fun_message(
      KIVO_HERE,
      [this](kivo::auto_ptr<StreamInfo>& a, kivo::auto_ptr<StreamInfo>& v, kivo::auto_ptr<MessageStream::Info>& t) {
        applyNegotiatedStreams(std::move(a), std::move(v), std::move(t));
      },
      std::move(audioMatch), std::move(videoMatch), std::move(textMatch)));
  // An answer carries zrtp-hash only where the offer did.
  for (int32_t i = 0; i < theirSdp.media.size() && i < ourAnswer->media.size(); ++i) {
    bool offered = false;
    for (const auto& a : theirSdp.media[i]->attributes.other)
      if (kivo::string_ref(a).starts_with("zrtp-hash:")) offered = true;
    if (offered) continue;
    kivo::sdp::text_list& ours = ourAnswer->media[i]->attributes.other;
    for (int32_t k = ours.size() - 1; k >= 0; --k)
      if (kivo::string_ref(ours[k]).starts_with("zrtp-hash:")) ours.erase(k);
  }
  ourAnswer->normalize_connections();
  ++sessionVersion;
  ourAnswer->origin.session_version = kivo::convert::int_to_text(sessionVersion);
  setState(OurAnswerReady);
}

void Session::applyTheirOfferDirection(StreamInfo& match) {
  if (match.mediaIndex < 0 || match.mediaIndex >= ourSdp.media.size()) return;
  const bool held = match.ourHoldState == HoldState::Held;
  updateMediaDirection(*ourSdp.media[match.mediaIndex], held);
  match.theirDirection = theirDirectionOf(theirSdp, match);
  if (!ourAnswer || match.mediaIndex >= ourAnswer->media.size()) return;
  D& answer = ourAnswer->media[match.mediaIndex]->attributes.direction;
  switch (D(match.theirDirection)) {
    case D::inactive:
      match.theirHoldState = HoldState::Held;
      answer = D::inactive;
      break;
    case D::sendonly:
      match.theirHoldState = HoldState::Held;
      answer = held ? D::inactive : D::recvonly;
      break;
    case D::recvonly:
      match.theirHoldState = HoldState::Active;
      answer = held ? D::inactive : D::sendonly;
      break;
    case D::sendrecv:
      match.theirHoldState = HoldState::Active;
      answer = held ? D::sendonly : D::sendrecv;
      break;
    default:
      break;
  }
}

void Session::applyTheirAnswerDirection(StreamInfo& match) {
  if (match.mediaIndex < 0 || match.mediaIndex >= ourSdp.media.size()) return;
  updateMediaDirection(*ourSdp.media[match.mediaIndex], match.ourHoldState == HoldState::Held);
  match.theirDirection = theirDirectionOf(theirSdp, match);
  const D d = D(match.theirDirection);
  if (d == D::inactive || d == D::sendonly)
    match.theirHoldState = HoldState::Held;
  else if (d == D::recvonly || d == D::sendrecv)
    match.theirHoldState = HoldState::Active;
}

void Session::processTheirAnswer(const session_description& ourOffer, const session_description& theirAnswer,
                                 bool endTransaction, bool conclude) {
  RTP_SESSION_ENTRY("Rtp::Session::processTheirAnswer")
  if (state_ != OurOfferChanged) {
    failUnexpectedState("Rtp::Session::processTheirAnswer");
    return;
  }
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::processTheirAnswer");
    r.add_field("Our Original Offer", sdpLogText(ourSdp).ref());
    r.add_field("Our Answered Offer", sdpLogText(ourOffer).ref());
    r.add_field("Their Answer", sdpLogText(theirAnswer).ref());
  }
  session_description ours(ourSdp);
  session_description theirs(theirAnswer);
  kivo::auto_ptr<StreamInfo> audioMatch, videoMatch;
  kivo::auto_ptr<MessageStream::Info> textMatch;
  processTheirSessionDescription(ours, audioMatch, videoMatch, textMatch, theirs);
  if (audioMatch || videoMatch || textMatch) {
    // Their answer is what the directions and ICE read from now on.
    theirSdp = theirAnswer;
    ourSdp.swap(ours);
    ourSdp.normalize_connections();
    updateIce(nullptr, audioMatch.get(), videoMatch.get(), theirSdp);
    if (audioMatch) applyTheirAnswerDirection(*audioMatch);
    if (videoMatch) applyTheirAnswerDirection(*videoMatch);
    if (textMatch) textMatch->answeredByUs = 0;
    applyNegotiatedStreams(std::move(audioMatch), std::move(videoMatch), std::move(textMatch));
  } else {
    finishLog("Rtp::Session::processTheirAnswer", "No acceptable audio, video or text message stream.");
  }
  concludeEarlySession(conclude);
  if (endTransaction) {
    setState(NotInTransaction);
    handlePendingChanges();
  }
}

void Session::processTheirFinalAnswer(const session_description& ourOffer, const session_description& theirAnswer) {
  processTheirAnswer(ourOffer, theirAnswer, true, true);
}

void Session::concludeEarlySession(bool conclude) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::concludeEarlySession");
    r.add_field("State", sessionStateText(state_));
    r.add_field("Conclude Early Session", conclude ? "Yes" : "No");
  }
  if (!conclude || audio.earlySessionConcluded) return;
  audio.earlySessionConcluded = true;
  video.earlySessionConcluded = true;
  // I/O sessions made later get the flag from their stream's update.
  if (audio.ioSession) audio.ioSession->concludeEarlySession();
  if (video.ioSession) video.ioSession->concludeEarlySession();
}

}  // namespace Rtp

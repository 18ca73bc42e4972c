// Building our session description: the audio and video lines (a secure
// and a plain variant of each), the text-message line, their transport,
// codec, security, direction and SSRC attributes, and the origin address.
#include <set>

#include "Rtp_MediaContext.h"
#include "Rtp_Session.h"
#include "Rtp_SessionSdp.h"
#include "kivo_incident.h"
#include "kivo_net_ice_sdp.h"
#include "kivo_sdp_codecs.h"

namespace Rtp {

namespace {

using kivo::sdp::media_description;
using kivo::sdp::session_description;

const char* const transportTexts[] = {"RTP/AVP",          "RTP/AVPF",          "RTP/SAVP", "RTP/SAVPF",
                                      "UDP/TLS/RTP/SAVP", "UDP/TLS/RTP/SAVPF", "TCP/MSRP", "TCP/TLS/MSRP"};

struct TelephoneEvent {
  int32_t clockRate;
  const char* payloadNumber;
  const char* encoding;
};
const TelephoneEvent telephoneEvents[] = {{8000, "101", "telephone-event/8000"},
                                          {16000, "120", "telephone-event/16000"},
                                          {48000, "121", "telephone-event/48000"}};

bool isActive(const media_description& m) {
  int32_t port = 0;
  return parseBoundedDecimal(m.line.port, 1, 65535, port);
}

bool hasFormat(const media_description& m, kivo::string_ref format) {
  for (const kivo::string& f : m.line.formats)
    if (f == format) return true;
  return false;
}

kivo::sdp::candidate toSdpCandidate(const kivo::network::ice::sdp_candidate& r) {
  kivo::sdp::candidate c;
  c.foundation = r.foundation;
  c.component_id = r.component_id;
  c.transport = r.transport;
  c.priority = r.priority;
  c.address = r.address;
  c.port = r.port;
  c.type = r.type;
  c.related_address = r.related_address;
  c.related_port = r.related_port;
  return c;
}

void addLocalCandidate(media_description& m, const kivo::network::ice::candidate& c) {
  kivo::array<kivo::network::ice::sdp_candidate> records;
  c.append_to_media(records);
  for (const auto& r : records) m.attributes.ice.candidates.push_back(toSdpCandidate(r));
}

void addRemoteCandidate(media_description& m, const kivo::network::ice::candidate& c) {
  kivo::array<kivo::network::ice::sdp_remote_candidate> records;
  c.append_remote_candidate_to_media(records);
  for (const auto& r : records) m.attributes.ice.remote_candidates.push_back({r.component_id, r.address, r.port});
}

bool sameHost(const kivo::network::address& a, const kivo::network::address& b) {
  return (a.ipv4 != 0 && a.ipv4 == b.ipv4) || (!b.ipv6.is_unspecified() && b.ipv6 == a.ipv6);
}

}  // namespace

bool Session::parseTransport(kivo::string_ref text, int32_t& bit) noexcept {
  for (int32_t i = 0; i < 8; ++i)
    if (kivo::equals_ignore_case(text, transportTexts[i])) {
      bit = 1 << i;
      return true;
    }
  return false;
}

kivo::string_ref Session::transportText(int32_t bit) noexcept {
  for (int32_t i = 0; i < 8; ++i)
    if (bit == (1 << i)) return transportTexts[i];
  return kivo::string_ref();
}

bool Session::isWellKnownPayloadNumber(kivo::string_ref text) noexcept {
  int32_t n = 0;
  return parseBoundedDecimal(text, 0, 34, n) && kivo::sdp::is_static_payload_type(n);
}

void Session::disableMediaLine(media_description& m) {
  m.line.port = "0";
  m.connections.clear();
  kivo::sdp::connection& c = *m.connections.emplace_back(new kivo::sdp::connection);
  c.network_type = "IN";
  c.address_type = "IP4";
  c.address = "0.0.0.0";
  m.attributes.rtcp.port.clear();
  m.attributes.rtcp.address.reset();
  m.attributes.ice.candidates.clear();
  m.attributes.ice.remote_candidates.clear();
  m.attributes.legacy_candidates.clear();
  m.attributes.msrp.path.clear();
}

void Session::disableMediaLines(session_description& d, kivo::string_ref media, int32_t mask) {
  for (int32_t i = d.media.size() - 1; i >= 0; --i) {
    media_description& m = *d.media[i];
    int32_t bit = 0;
    if (m.line.media == media && parseTransport(m.line.protocol, bit) && (bit & mask)) disableMediaLine(m);
  }
}

void Session::disableMessageLines(session_description& d, kivo::string_ref media, int32_t mask) {
  for (int32_t i = d.media.size() - 1; i >= 0; --i) {
    media_description& m = *d.media[i];
    int32_t bit = 0;
    if (m.line.media == media && parseTransport(m.line.protocol, bit) && (bit & mask) &&
        m.attributes.msrp.file.transfer_id.empty())
      disableMediaLine(m);
  }
}

int32_t Session::findMediaLine(const session_description& d, kivo::string_ref media, int32_t mask) {
  int32_t any = d.media.size();
  for (int32_t i = 0; i < d.media.size(); ++i) {
    const media_description& m = *d.media[i];
    int32_t bit = 0;
    if (!(m.line.media == media) || !parseTransport(m.line.protocol, bit) || !(bit & mask)) continue;
    if (isActive(m)) return i;
    if (any == d.media.size()) any = i;
  }
  return any;
}

bool Session::hasMediaLineWithProfile(const session_description& d, int32_t mask) {
  for (const auto& m : d.media) {
    int32_t bit = 0;
    if (parseTransport(m->line.protocol, bit) && (bit & mask)) return true;
  }
  return false;
}

void Session::fillConnection(kivo::sdp::connection& c, const kivo::network::address& local,
                             const MediaStream& stream) const {
  const Settings::Sdp_& sdp = common_.settings.Sdp;
  const bool localIpv6 = !local.ipv6.is_unspecified();
  const Settings::Sdp_::Row& row = localIpv6                                 ? sdp.AddressTransformation.LocalIpv6
                                   : (local.ipv4 & 0xFFFFFFF8u) == 0xC0000000u ? sdp.AddressTransformation.LocalDsLite
                                                                              : sdp.AddressTransformation.LocalIpv4;
  const int32_t choice = !stream.info                                ? row.RemoteUnknown
                         : stream.info->rtpAddress.ipv6.is_unspecified() ? row.RemoteIpv4
                                                                          : row.RemoteIpv6;
  kivo::network::address written = local;
  if (choice == Settings::AddressTransformationChoice::PrivateIpv4) {
    written = kivo::network::address();
    written.ipv4 = sdp.AddressTransformation.PrivateIpv4;
  }
  c.network_type = "IN";
  if (!written.ipv6.is_unspecified()) {
    c.address_type = "IP6";
    c.address = kivo::string(kivo::network::ipv6_to_rfc5952_text(written.ipv6).ref());
  } else {
    c.address_type = "IP4";
    c.address = written.ipv4 != 0 ? kivo::string(kivo::network::ipv4_to_text(written.ipv4).ref()) : kivo::string("0.0.0.0");
  }
}

void Session::updateMediaTransport(media_description& m, MediaStream& stream, bool answering) {
  const bool ice = iceInUse();
  const bool fromPair = ice && stream.ice.selectedRtp && stream.ice.selectedRtp->local;
  kivo::network::address rtp;
  kivo::network::address rtcp;
  if (fromPair) {
    rtp = stream.ice.selectedRtp->local->address;
    if (stream.ice.selectedRtcp && stream.ice.selectedRtcp->local) {
      rtcp = stream.ice.selectedRtcp->local->address;
    } else {
      rtcp = rtp;
      rtcp.port = uint16_t(rtp.port + 1);
    }
  } else if (stream.network) {
    rtp = stream.network->defaultLocalRtpAddress();
    rtcp = stream.network->defaultLocalRtcpAddress();
  }
  m.line.port = decimalText(rtp.port);
  m.connections.clear();
  fillConnection(*m.connections.emplace_back(new kivo::sdp::connection), rtp, stream);

  m.attributes.rtcp_mux = common_.settings.EnableRtcpMux && !(answering && stream.info && !stream.info->rtcpMux);

  const bool same = sameHost(rtp, rtcp);
  if (same && rtcp.port == uint16_t(rtp.port + 1) && (rtcp.port & 1)) {
    m.attributes.rtcp.port.clear();
    m.attributes.rtcp.address.reset();
  } else {
    m.attributes.rtcp.port = decimalText(rtcp.port);
    m.attributes.rtcp.address.reset();
    if (!same) {
      m.attributes.rtcp.address.reset(new kivo::sdp::connection);
      fillConnection(*m.attributes.rtcp.address, rtcp, stream);
    }
  }

  kivo::sdp::media_ice& attributes = m.attributes.ice;
  attributes.ice_ufrag.clear();
  attributes.ice_pwd.clear();
  attributes.candidates.clear();
  attributes.remote_candidates.clear();
  if (ice) {
    attributes.ice_ufrag = stream.ice.local.ufrag;
    attributes.ice_pwd = stream.ice.local.password;
    const bool completed = stream.ice.checkListState == kivo::network::ice::check_list_state::completed;
    if (fromPair) {
      addLocalCandidate(m, *stream.ice.selectedRtp->local);
      if (stream.ice.selectedRtcp && stream.ice.selectedRtcp->local) addLocalCandidate(m, *stream.ice.selectedRtcp->local);
    } else {
      for (const auto& c : stream.ice.localCandidates)
        if (!completed || c->address == rtp || c->address == rtcp) addLocalCandidate(m, *c);
    }
    if (completed && stream.ice.role == kivo::network::ice::role::controlling && !answering) {
      if (stream.ice.selectedRtp && stream.ice.selectedRtp->remote) addRemoteCandidate(m, *stream.ice.selectedRtp->remote);
      if (stream.ice.selectedRtcp && stream.ice.selectedRtcp->remote)
        addRemoteCandidate(m, *stream.ice.selectedRtcp->remote);
    }
  }
  m.attributes.legacy_candidates.clear();
}

void Session::updateMediaCodecs(Registry codecInfos, media_description& m, const Settings& settings,
                                const Settings::CodecOptions_& options, CodecList codecs,
                                const std::map<kivo::string, int32_t, CaseLess>* theirs) {
  std::set<int32_t> clockRates;
  for (const Settings::Codec& codec : codecs) {
    const Bridge::ICommonCodecInfo* info = nullptr;
    for (const Bridge::ICommonCodecInfo* i : codecInfos)
      if (i->payloadNumber == codec.PayloadNumber) {
        info = i;
        break;
      }
    if (!info) continue;
    kivo::string number = info->payloadNumber;
    if (theirs) {
      auto it = theirs->find(info->encodingName);
      if (it != theirs->end()) number = decimalText(it->second);
    }
    if (hasFormat(m, number)) continue;
    clockRates.insert(info->clockRate);
    m.line.formats.push_back(number);
    if (number == "34" || settings.Sdp.IncludeRtpmapForWellKnownCodecs || !isWellKnownPayloadNumber(number))
      m.attributes.rtpmap.set(number, rtpmapTextOf(info->encodingName));
    info->writeOurFmtp(m, number, options);
  }
  if (m.line.media == "audio" && settings.DtmfRfc2833.Enabled) {
    if (settings.DtmfRfc2833.NegotiateOnly8kHzClockRate) clockRates = {8000};
    for (const TelephoneEvent& row : telephoneEvents) {
      if (!clockRates.count(row.clockRate)) continue;
      kivo::string number(row.payloadNumber);
      if (theirs) {
        auto it = theirs->find(kivo::string(row.encoding));
        if (it != theirs->end()) number = decimalText(it->second);
      }
      if (hasFormat(m, number)) continue;
      m.line.formats.push_back(number);
      m.attributes.rtpmap.set(number, kivo::string(row.encoding));
      m.attributes.fmtp.set(number, kivo::string("0-15"));
    }
  }
  if (m.line.media == "audio") m.attributes.ptime = decimalText(options.Audio.PacketTimeInMilliSeconds);
}

void Session::addSdesCrypto(media_description& m, const MediaStream& stream) {
  for (const SdesCrypto& s : stream.sdesCryptos) {
    if (s.tag.empty()) continue;
    kivo::sdp::crypto& c = *m.attributes.cryptos.emplace_back(new kivo::sdp::crypto);
    c.tag = s.tag;
    c.suite = kivo::srtp::crypto_suite_name(s.suite);
    kivo::sdp::key_param& key = c.keys.emplace_back();
    key.key_salt.append(kivo::string_ref(reinterpret_cast<const char*>(s.masterKey.data()), s.masterKey.size()));
    key.key_salt.append(kivo::string_ref(reinterpret_cast<const char*>(s.masterSalt.data()), s.masterSalt.size()));
  }
}

void Session::updateMediaDirection(media_description& m, bool onHold) const {
  bool receive = false;
  bool send = false;
  if (m.line.media == "audio") {
    receive = send = true;
  } else if (m.line.media == "video") {
    receive = (desiredMedia_ & Media::IncomingVideo) != 0;
    send = (desiredMedia_ & Media::OutgoingVideo) != 0;
  }
  using D = kivo::sdp::direction;
  if (onHold)
    m.attributes.direction = send ? D::sendonly : D::inactive;
  else
    m.attributes.direction = receive ? (send ? D::sendrecv : D::recvonly) : (send ? D::sendonly : D::inactive);
}

void Session::addSsrcAttributes(media_description& m, const MediaStream& stream) const {
  uint32_t ssrc = 0;
  {
    kivo::critical_section_lock lock(stream.record.lock);
    ssrc = stream.record.ssrc;
  }
  const kivo::string mediaStream = uuidText(mediaStreamId);
  const kivo::string track = uuidText(stream.record.trackId);
  kivo::sdp::ssrc_description& s = kivo::sdp::find_or_add_ssrc(m.attributes.ssrcs, decimalText(ssrc));
  s.cname = common_.settings.CName;
  s.msids.set(mediaStream, track);
  kivo::string mslabel("mslabel:");
  mslabel.append(mediaStream);
  kivo::string label("label:");
  label.append(track);
  s.attributes.push_back(std::move(mslabel));
  s.attributes.push_back(std::move(label));
}

void Session::updateMediaDescription(session_description& ours, MediaStream& stream, Registry codecInfos,
                                     int32_t plainProfile, int32_t secureProfile) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::updateMediaDescription");
    r.add_field("State", sessionStateText(state_));
  }
  const bool isAudio = stream.media == Media::Audio;
  const kivo::string_ref mediaText = isAudio ? "audio" : "video";
  const Settings& settings = common_.settings;
  const Settings::Srtp_& srtp = common_.srtp;
  const Settings::PerNetworkType_& entry = settings.PerNetworkType[networkTypeOf(stream) == 1 ? 1 : 0];
  const kivo::array<Settings::Codec>& codecs = isAudio ? entry.Codecs.Audio : entry.Codecs.Video;
  const bool desired = isAudio ? (desiredMedia_ & Media::Audio) != 0
                               : (desiredMedia_ & (Media::IncomingVideo | Media::OutgoingVideo)) != 0;
  if (!stream.network || !desired || codecs.empty()) {
    disableMediaLines(ours, mediaText, Transport::AllRtp);
    return;
  }
  media_description fresh;
  fresh.line.media = mediaText;
  updateMediaTransport(fresh, stream, false);
  updateMediaCodecs(codecInfos, fresh, settings, entry.CodecOptions, codecs,
                    stream.info && reuseNegotiatedPayloadTypes ? &stream.info->negotiatedPayloadTypes : nullptr);
  if (srtp.Zrtp.Mode != Settings::SecurityMode::Disabled) fresh.attributes.other.push_back(stream.network->zrtpHashAttribute());
  updateMediaDirection(fresh, ourHoldState_ == HoldState::Held);

  using Mode = Settings::SecurityMode;
  const bool sending = isAudio ? (desiredMedia_ & Media::Audio) != 0 : (desiredMedia_ & Media::OutgoingVideo) != 0;
  const bool secureWanted = !(srtp.Sdes.Mode == Mode::Disabled && srtp.Dtls.Mode == Mode::Disabled) &&
                            (ours.media.empty() || hasMediaLineWithProfile(ours, Transport::Secure));
  const bool plainWanted = !(srtp.Sdes.Mode == Mode::Required || srtp.Dtls.Mode == Mode::Required) &&
                           (ours.media.empty() || hasMediaLineWithProfile(ours, Transport::Plain));

  for (const bool secure : {true, false}) {
    const int32_t mask = secure ? Transport::Secure : Transport::Plain;
    int32_t index = findMediaLine(ours, mediaText, mask);
    disableMediaLines(ours, mediaText, mask);
    int32_t profile = secure ? secureProfile : plainProfile;
    if (index < ours.media.size()) parseTransport(ours.media[index]->line.protocol, profile);
    if (secure ? secureWanted : plainWanted) {
      if (index == ours.media.size() && sending) ours.media.emplace_back(new media_description);
      if (index < ours.media.size()) {
        media_description& line = *ours.media[index];
        if (secure) {
          line = fresh;
          if (srtp.Sdes.Mode != Mode::Disabled && (profile & Transport::Sdes)) addSdesCrypto(line, stream);
          if (srtp.Dtls.Mode != Mode::Disabled && (profile & Transport::Secure)) {
            line.attributes.fingerprint = stream.network->localDtlsFingerprint();
            if (!line.attributes.fingerprint.empty()) {
              const int32_t role = stream.info ? stream.info->ourSetup : 0;
              line.attributes.setup = role == 0   ? kivo::sdp::setup::actpass
                                      : role == 1 ? kivo::sdp::setup::active
                                                  : kivo::sdp::setup::passive;
            }
          }
        } else {
          line = std::move(fresh);
        }
      }
    } else if (index < ours.media.size()) {
      media_description& line = *ours.media[index];
      if (secure)
        line = fresh;
      else
        line = std::move(fresh);
      disableMediaLine(line);
    }
    if (index < ours.media.size()) {
      media_description& line = *ours.media[index];
      line.line.protocol = transportText(profile);
      if (settings.EnableWmsSemantic && ourHoldState_ == HoldState::Active && sending) addSsrcAttributes(line, stream);
    }
  }
  if (stream.info && stream.info->mediaIndex < ours.media.size())
    updateMediaDirection(*ours.media[stream.info->mediaIndex], stream.info->ourHoldState == HoldState::Held);
}

void Session::updateMediaTextMessageDescription(session_description& ours, MessageStream& stream) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::updateMediaTextMessageDescription");
    r.add_field("State", sessionStateText(state_));
  }
  if (!stream.session || !(desiredMedia_ & Media::TextMessage)) {
    disableMessageLines(ours, "message", Transport::Msrp);
    return;
  }
  media_description fresh;
  fresh.line.media = "message";
  fresh.line.formats.push_back(kivo::string("*"));
  fillTextMessageMedia(fresh, stream);
  const kivo::sdp::text_list& path = fresh.attributes.msrp.path;
  const bool tls = !path.empty() && path[0].size() >= 6 && kivo::equals_ignore_case(kivo::string_ref(path[0].data(), 6), "msrps:");
  const int32_t profile = tls ? Transport::TcpTlsMsrp : Transport::TcpMsrp;
  fresh.line.protocol = transportText(profile);
  for (const kivo::mime::content_type& type : common_.settings.Msrp.ContentTypes) {
    kivo::string t;
    type.format(t);
    fresh.attributes.msrp.accept_types.push_back(std::move(t));
  }
  int32_t index = findMediaLine(ours, "message", profile);
  disableMessageLines(ours, "message", profile);
  if (index == ours.media.size()) ours.media.emplace_back(new media_description);
  *ours.media[index] = std::move(fresh);
}

void Session::updateOriginAddress() {
  if (state_ != OurOfferChanged && state_ != OurAnswerReady) return;
  const kivo::sdp::connection* c = ourSdp.connection.get();
  for (int32_t i = 0; !c && i < ourSdp.media.size(); ++i)
    if (!ourSdp.media[i]->connections.empty()) c = ourSdp.media[i]->connections[0].get();
  const bool ipv6 = c && c->address_type == "IP6";
  for (kivo::sdp::session_description* d : {&ourSdp, ourAnswer.get()}) {
    if (!d) continue;
    d->origin.address_type = ipv6 ? "IP6" : "IP4";
    d->origin.address = ipv6 ? kivo::string_ref("::1") : kivo::string_ref(PrivateOriginAddress);
  }
  // The description the call is about to send settles what the call shows.
  refreshStatuses();
}

}  // namespace Rtp

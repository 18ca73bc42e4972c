// Reading the peer's session description: line by line, what the session
// accepts, and our answer made of it (one line per line of theirs, in the
// same order; refused lines are theirs, disabled).
#include "Rtp_MediaContext.h"
#include "Rtp_Session.h"
#include "Rtp_SessionSdp.h"
#include "kivo_convert.h"
#include "kivo_incident.h"
#include "kivo_net_ice_sdp.h"

namespace Rtp {

namespace {

using kivo::sdp::media_description;
using kivo::sdp::session_description;

bool isAudioOrVideo(const media_description& m) { return m.line.media == "audio" || m.line.media == "video"; }
bool isTextMessage(const media_description& m) {
  return m.line.media == "message" && m.attributes.msrp.file.transfer_id.empty();
}
bool isFileTransfer(const media_description& m) {
  return m.line.media == "message" && !m.attributes.msrp.file.transfer_id.empty();
}

// IPv6 in 64:ff9b::/96 becomes the IPv4 address it embeds.
void normalizeNat64(kivo::network::address& a) {
  uint32_t ipv4 = 0;
  if (a.ipv6.extract_nat64_well_known(ipv4)) {
    a.ipv4 = ipv4;
    a.ipv6 = kivo::network::ipv6_address();
  }
}

// A connection address: one pair of brackets stripped, dotted IPv4, else
// any IPv4 or IPv6 text.
bool parseConnectionAddress(kivo::string_ref text, kivo::network::address& out) {
  if (text.size() >= 2 && text[0] == '[' && text[text.size() - 1] == ']')
    text = kivo::string_ref(text.data() + 1, text.size() - 2);
  uint32_t ipv4 = 0;
  if (kivo::network::address::parse_ipv4(text, ipv4)) {
    out.ipv4 = ipv4;
    return true;
  }
  kivo::network::ipv6_address ipv6;
  if (!kivo::network::address::parse_ip(text, ipv6)) return false;
  if (!ipv6.extract_ipv4_mapped(out.ipv4)) out.ipv6 = ipv6;
  return true;
}

enum class ConnectionCheck { Ok, NetworkType, AddressType, Address };

ConnectionCheck checkConnection(const kivo::sdp::connection& c, kivo::network::address& out) {
  if (!(c.network_type == "IN")) return ConnectionCheck::NetworkType;
  if (!(c.address_type == "IP4") && !(c.address_type == "IP6")) return ConnectionCheck::AddressType;
  if (!parseConnectionAddress(c.address, out)) return ConnectionCheck::Address;
  return ConnectionCheck::Ok;
}

int32_t setupOf(const media_description& m, const session_description& d) {
  const int32_t media = int32_t(m.attributes.setup);
  return media != 0 ? media : int32_t(d.attributes.setup);
}

const kivo::sdp::fingerprint& fingerprintOf(const media_description& m, const session_description& d) {
  return m.attributes.fingerprint.empty() ? d.attributes.fingerprint : m.attributes.fingerprint;
}

bool parseRemoteTriple(kivo::string_ref component, kivo::string_ref address, kivo::string_ref port,
                       kivo::network::address& out, int32_t& componentOut) {
  int32_t c = 0;
  if (!parseBoundedDecimal(component, 1, 256, c)) return false;
  kivo::network::address a;
  kivo::network::ipv6_address ipv6;
  if (kivo::network::address::parse_ipv4(address, a.ipv4)) {
  } else if (kivo::network::address::parse_ip(address, ipv6)) {
    if (!ipv6.extract_ipv4_mapped(a.ipv4)) a.ipv6 = ipv6;
  } else {
    return false;
  }
  if (!kivo::network::parse_port(port, a.port)) return false;
  a.host = address;
  out = a;
  componentOut = c;
  return true;
}

kivo::network::ice::sdp_candidate toIceRecord(const kivo::sdp::candidate& c) {
  kivo::network::ice::sdp_candidate r;
  r.foundation = c.foundation;
  r.component_id = c.component_id;
  r.transport = c.transport;
  r.priority = c.priority;
  r.address = c.address;
  r.port = c.port;
  r.type = c.type;
  r.related_address = c.related_address;
  r.related_port = c.related_port;
  return r;
}

}  // namespace

bool Session::hasDtlsAttributes(const session_description& d, int32_t mediaIndex) {
  if (mediaIndex < 0 || mediaIndex >= d.media.size()) return false;
  const media_description& m = *d.media[mediaIndex];
  const int32_t setup = setupOf(m, d);
  return !fingerprintOf(m, d).empty() && setup >= 1 && setup <= 3;
}

bool Session::readRemoteCandidates(RemoteCandidates& record, kivo::array_const_ref<kivo::sdp::remote_candidate> triples) {
  struct Entry {
    int32_t component;
    kivo::network::address address;
  };
  kivo::array<Entry> entries;
  for (const kivo::sdp::remote_candidate& t : triples) {
    Entry e{0, {}};
    if (!parseRemoteTriple(t.component_id, t.address, t.port, e.address, e.component)) return false;
    entries.push_back(std::move(e));
  }
  for (const Entry& e : entries) {
    if (e.component == 1) record.rtp = e.address;
    if (e.component == 2) record.rtcp = e.address;
  }
  return true;
}

bool Session::readRemoteCandidates(RemoteCandidates& record, kivo::string_ref text) {
  kivo::string_ref rest = text;
  const kivo::string_ref prefix("remote-candidates:");
  if (rest.size() >= prefix.size() && kivo::string_ref(rest.data(), prefix.size()) == prefix)
    rest = kivo::string_ref(rest.data() + prefix.size(), rest.size() - prefix.size());
  kivo::array<kivo::string> tokens;
  int32_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    const int32_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\t') ++i;
    if (i > start) tokens.push_back(kivo::string(kivo::string_ref(rest.data() + start, i - start)));
  }
  if (tokens.empty() || tokens.size() % 3 != 0) return false;
  kivo::array<kivo::sdp::remote_candidate> triples;
  for (int32_t t = 0; t < tokens.size(); t += 3) triples.push_back({tokens[t], tokens[t + 1], tokens[t + 2]});
  return readRemoteCandidates(record, kivo::array_const_ref<kivo::sdp::remote_candidate>(triples));
}

int32_t Session::findMessageMedia(const session_description& d, int32_t transports) {
  for (int32_t i = 0; i < d.media.size(); ++i) {
    const media_description& m = *d.media[i];
    int32_t bit = 0;
    int32_t port = 0;
    if (m.line.media == "message" && parseTransport(m.line.protocol, bit) && (bit & transports) &&
        parseBoundedDecimal(m.line.port, 1, 65535, port) && m.attributes.msrp.file.transfer_id.empty())
      return i;
  }
  return d.media.size();
}

void Session::fillTextMessageMedia(media_description& media, MessageStream& stream) {
  media.connections.clear();
  media.attributes.msrp.path.clear();
  if (!stream.session) return;
  media.line.port = decimalText(stream.session->localPort());
  const kivo::network::address local = stream.session->localAddress();
  kivo::sdp::connection& c = *media.connections.emplace_back(new kivo::sdp::connection);
  c.network_type = "IN";
  const bool ipv6 = !local.ipv6.is_unspecified();
  c.address_type = ipv6 ? "IP6" : "IP4";
  c.address = ipv6 ? kivo::string(kivo::network::ipv6_to_rfc5952_text(local.ipv6).ref())
                   : kivo::string(kivo::network::ipv4_to_text(local.ipv4).ref());
  for (const kivo::string& uri : stream.session->localPath()) media.attributes.msrp.path.push_back(uri);
}

kivo::auto_ptr<Session::SdesCrypto> Session::negotiateSdesCrypto(media_description& ourAnswer,
                                                                 const media_description& theirs, MediaStream& stream) {
  for (SdesCrypto& c : stream.sdesCryptos) c.tag.clear();
  for (const auto& theirCrypto : theirs.attributes.cryptos) {
    const kivo::sdp::crypto& t = *theirCrypto;
    SdesCrypto* ours = nullptr;
    for (SdesCrypto& c : stream.sdesCryptos)
      if (t.suite == kivo::srtp::crypto_suite_name(c.suite)) {
        ours = &c;
        break;
      }
    if (!ours) continue;
    kivo::auto_ptr<SdesCrypto> result(new SdesCrypto(*ours));
    if (t.keys.size() != 1) continue;
    const kivo::sdp::key_param& key = t.keys[0];
    const int32_t keyLength = ours->masterKey.size();
    const int32_t saltLength = ours->masterSalt.size();
    if (key.key_salt.size() != keyLength + saltLength) continue;
    if (t.unencrypted_srtp() || t.unencrypted_srtcp() || t.unauthenticated_srtp()) continue;
    if (!t.kdr.empty()) {
      int32_t kdr = 0;
      if (!parseBoundedDecimal(t.kdr, 0, 24, kdr)) continue;
      result->keyDerivationRate = kdr == 0 ? 0 : uint64_t(1) << kdr;
    }
    const uint8_t* material = reinterpret_cast<const uint8_t*>(key.key_salt.data());
    result->theirMasterKey.assign(kivo::bytes_ref(material, keyLength));
    result->theirMasterSalt.assign(kivo::bytes_ref(material + keyLength, saltLength));
    if (!key.lifetime.empty()) {
      uint64_t lifetime = 0;
      kivo::string_ref text = key.lifetime;
      if (text.size() > 2 && text[0] == '2' && text[1] == '^') {
        int32_t exponent = 0;
        if (!parseBoundedDecimal(kivo::string_ref(text.data() + 2, text.size() - 2), 1, 62, exponent)) continue;
        lifetime = uint64_t(1) << exponent;
      } else {
        int64_t value = 0;
        if (!parseBoundedDecimal64(text, 0, 4611686018427387903LL, value)) continue;
        lifetime = uint64_t(value);
      }
      const uint64_t limit = result->srtpLifetime < result->srtcpLifetime ? result->srtpLifetime : result->srtcpLifetime;
      if (lifetime > limit) continue;
      result->srtpLifetime = result->srtcpLifetime = lifetime;
    }
    if (!key.mki_value.empty() || !key.mki_length.empty()) {
      uint64_t value = 0;
      int32_t length = 0;
      if (!parseUnsignedDecimal64(key.mki_value, value) || !parseBoundedDecimal(key.mki_length, 1, 8, length)) continue;
      if (length < 8 && (value >> (8 * length)) != 0) continue;  // would not fit in that many bytes
      result->mki.resize(length);
      for (int32_t b = 0; b < length; ++b) result->mki[b] = uint8_t(value >> (8 * (length - 1 - b)));
    }
    // Our answer: their attribute with our key material.
    kivo::sdp::crypto& answer = *ourAnswer.attributes.cryptos.emplace_back(new kivo::sdp::crypto(t));
    kivo::string material2;
    material2.append(kivo::string_ref(reinterpret_cast<const char*>(ours->masterKey.data()), keyLength));
    material2.append(kivo::string_ref(reinterpret_cast<const char*>(ours->masterSalt.data()), saltLength));
    answer.keys[0].key_salt = std::move(material2);
    result->tag = t.tag;
    ours->tag = t.tag;
    return result;
  }
  return nullptr;
}

void Session::refuseLine(session_description& ours, session_description& theirs, int32_t index, const char* reason) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Session::processTheirSessionDescription");
    kivo::string line("\nMedia[");
    line.append(decimalText(index));
    line.append("] rejected.");
    r.append_message(kivo::string_ref(line));
    r.add_field("State", sessionStateText(state_));
    r.add_field("Reason", reason);
  }
  kivo::sdp::owned<media_description> moved(std::move(theirs.media[index]));
  disableMediaLine(*moved);
  ours.media.push_back(std::move(moved));
}

bool Session::acceptStreamLine(session_description& ours, session_description& theirs, int32_t index,
                               MediaStream& stream, kivo::auto_ptr<StreamInfo>& previous, const char*& reason) {
  const media_description& m = *theirs.media[index];
  const bool isAudio = m.line.media == "audio";
  const Settings& settings = common_.settings;
  const Settings::Srtp_& srtp = common_.srtp;
  const Settings::PerNetworkType_& entry = settings.PerNetworkType[networkTypeOf(stream) == 1 ? 1 : 0];
  int32_t transport = 0;
  parseTransport(m.line.protocol, transport);

  kivo::auto_ptr<StreamInfo> match(new StreamInfo);
  match->mediaIndex = index;
  match->ourHoldState = ourHoldState_;
  match->theirHoldState = theirHoldState_;
  match->codecOptions = entry.CodecOptions;

  reason = isAudio ? "No common audio format." : "No common video format.";
  const kivo::array<const Bridge::ICommonCodecInfo*>& registry =
      isAudio ? mediaContext().audioRegistry() : mediaContext().videoRegistry();
  if (!chooseCodec(registry, match->codecOptions, match->chosenPayloadType, match->chosenEncodingName,
                   match->telephoneEvents, match->acceptedFormats, settings, entry,
                   isAudio ? entry.Codecs.Audio : entry.Codecs.Video, m))
    return false;

  const kivo::sdp::connection* c = m.connections.empty() ? theirs.connection.get() : m.connections[0].get();
  reason = "Missing connection information.";
  if (!c) return false;
  kivo::network::address rtp;
  switch (checkConnection(*c, rtp)) {
    case ConnectionCheck::NetworkType:
      reason = "Unsupported network type.";
      return false;
    case ConnectionCheck::AddressType:
      reason = "Unsupported network address.";
      return false;
    case ConnectionCheck::Address:
      reason = "Ill-formed network address.";
      return false;
    case ConnectionCheck::Ok:
      break;
  }
  reason = "Ill-formed media port.";
  if (!kivo::network::parse_port(m.line.port, rtp.port)) return false;
  reason = "Media disabled.";
  if (rtp.port == 0) return false;

  kivo::network::address rtcp = rtp;
  if (m.attributes.rtcp.address) {
    rtcp = kivo::network::address();
    switch (checkConnection(*m.attributes.rtcp.address, rtcp)) {
      case ConnectionCheck::NetworkType:
        reason = "Unsupported network type (RTCP).";
        return false;
      case ConnectionCheck::AddressType:
        reason = "Unsupported network address (RTCP).";
        return false;
      case ConnectionCheck::Address:
        reason = "Ill-formed network address (RTCP).";
        return false;
      case ConnectionCheck::Ok:
        break;
    }
  }
  if (!m.attributes.rtcp.port.empty()) {
    reason = "Ill-formed media port (RTCP).";
    if (!kivo::network::parse_port(m.attributes.rtcp.port, rtcp.port)) return false;
    reason = "Media port out of range (RTCP).";
    if (rtcp.port == 0) return false;
  } else if (rtp.port == 65535) {
    rtcp.port = 65534;
    if (auto r = kivo::incident::report::warning(KIVO_HERE, common_.tag); r.entry) {
      r.append_message("Rtp::Session::processTheirSessionDescription");
      r.append_message("\nWarning, non-standard hack used.");
      r.add_field("Reason",
                  "The remote party selected port 65535 for RTP data and didn't specify explicit RTCP port number.");
      r.add_field("Using Remote RTCP Port", int32_t(65534));
    }
  } else {
    rtcp.port = uint16_t(rtp.port + 1);
  }
  normalizeNat64(rtp);
  normalizeNat64(rtcp);
  match->rtpAddress = rtp;
  match->rtcpAddress = rtcp;
  match->rtcpMux = settings.EnableRtcpMux && m.attributes.rtcp_mux;

  RemoteInfo& remote = match->remote;
  remote.iceLite = theirs.attributes.ice.ice_lite;
  remote.iceMismatch = m.attributes.ice.ice_mismatch;
  {
    kivo::network::ice::credentials credentials;
    if (credentials.choose(m.attributes.ice.ice_ufrag, m.attributes.ice.ice_pwd, theirs.attributes.ice.ice_ufrag,
                           theirs.attributes.ice.ice_pwd)) {
      remote.ufrag = credentials.ufrag;
      remote.password = credentials.password;
    }
  }
  {
    kivo::array<kivo::network::ice::sdp_candidate> records;
    for (const kivo::sdp::candidate& candidate : m.attributes.ice.candidates) records.push_back(toIceRecord(candidate));
    kivo::network::ice::candidates_from_sdp(remote.candidates, records);
    kivo::network::ice::candidate_list kept;
    for (auto& candidate : remote.candidates) {
      normalizeNat64(candidate->address);
      if (!match->rtcpMux || candidate->component == 1) kept.push_back(candidate);
    }
    remote.candidates.swap(kept);
  }
  if (!m.attributes.ice.remote_candidates.empty()) {
    kivo::auto_ptr<RemoteCandidates> record(new RemoteCandidates);
    if (readRemoteCandidates(*record, m.attributes.ice.remote_candidates)) {
      normalizeNat64(record->rtp);
      normalizeNat64(record->rtcp);
      remote.remoteCandidates = std::move(record);
    }
  }

  if (srtp.Dtls.Mode != Settings::SecurityMode::Disabled && (transport & Transport::Secure)) {
    match->theirSetup = setupOf(m, theirs);
    match->theirFingerprint = fingerprintOf(m, theirs);
  }

  kivo::sdp::owned<media_description> answer(new media_description);
  if (srtp.Sdes.Mode != Settings::SecurityMode::Disabled && (transport & Transport::Sdes)) {
    match->sdesCrypto = negotiateSdesCrypto(*answer, m, stream);
    reason = "No common cipher suites via SDES.";
    if (!match->sdesCrypto && srtp.Sdes.Mode == Settings::SecurityMode::Required) return false;
  }

  reason = "Not better than a previously selected media.";
  const bool better = !previous ||
                      (match->sdesCrypto && !previous->sdesCrypto && !previous->usesDtls()) ||
                      (match->usesDtls() && !previous->usesDtls());
  if (!better) return false;

  for (auto it = match->acceptedFormats.rbegin(); it != match->acceptedFormats.rend(); ++it)
    match->negotiatedPayloadTypes[it->second] = it->first;

  answer->line.media = m.line.media;
  answer->line.protocol = m.line.protocol;
  updateMediaTransport(*answer, stream, true);
  writeAnswerFormats(registry, *answer, settings, match->codecOptions, match->chosenEncodingName,
                     match->acceptedFormats);
  if (srtp.Zrtp.Mode != Settings::SecurityMode::Disabled && stream.network)
    answer->attributes.other.push_back(stream.network->zrtpHashAttribute());
  if (!match->theirFingerprint.empty() && match->theirSetup >= 1 && match->theirSetup <= 3 && stream.network) {
    answer->attributes.fingerprint = stream.network->localDtlsFingerprint();
    if (!answer->attributes.fingerprint.empty()) {
      int32_t ourSetup = 0;
      switch (match->theirSetup) {
        case 1:
          ourSetup = 2;
          break;
        case 2:
          ourSetup = 1;
          break;
        default:
          ourSetup = stream.network->dtlsEndpointRole() == 2 ? 2 : 1;
      }
      answer->attributes.setup = kivo::sdp::setup(ourSetup);
      match->ourSetup = ourSetup;
    }
  }
  ours.media.push_back(std::move(answer));
  if (previous) disableMediaLine(*ours.media[previous->mediaIndex]);
  previous = std::move(match);
  return true;
}

bool Session::acceptTextLine(session_description& ours, session_description& theirs, int32_t index,
                             kivo::auto_ptr<MessageStream::Info>& match, const char*& reason) {
  const media_description& m = *theirs.media[index];
  reason = "Text messages are not desired on local side right now.";
  if (!(desiredMedia_ & Media::TextMessage)) return false;
  reason = "Problem with text message media local network transport.";
  if (!text.session) return false;
  const int32_t s = text.session->state();
  if (s < Private::IMsrpSession::Ready || s > Private::IMsrpSession::Established) return false;
  reason = "Already chose an earlier text message media stream.";
  if (match) return false;
  kivo::auto_ptr<MessageStream::Info> info(new MessageStream::Info);
  info->mediaIndex = index;
  reason = "Missing remote path attribute.";
  const kivo::sdp::text_list& path = m.attributes.msrp.path;
  if (path.empty()) return false;
  reason = "Ill-formed MSRP URI in remote path attribute.";
  if (!msrpCore_) return false;
  info->theirPath.resize(path.size());
  for (int32_t i = path.size() - 1; i >= 0; --i)
    if (!msrpCore_->parseUri(path[i], info->theirPath[i])) return false;

  kivo::sdp::owned<media_description> answer(new media_description);
  answer->line.media = m.line.media;
  answer->line.protocol = m.line.protocol;
  answer->line.formats.push_back(kivo::string("*"));
  fillTextMessageMedia(*answer, text);
  for (const kivo::mime::content_type& type : common_.settings.Msrp.ContentTypes) {
    kivo::string t;
    type.format(t);
    answer->attributes.msrp.accept_types.push_back(std::move(t));
  }
  ours.media.push_back(std::move(answer));
  match = std::move(info);
  return true;
}

void Session::processTheirSessionDescription(session_description& ours, kivo::auto_ptr<StreamInfo>& audioMatch,
                                             kivo::auto_ptr<StreamInfo>& videoMatch,
                                             kivo::auto_ptr<MessageStream::Info>& textMatch,
                                             session_description& theirs) {
  const Settings::Srtp_& srtp = common_.srtp;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::processTheirSessionDescription");
    r.add_field("State", sessionStateText(state_));
    r.add_field("Audio Network Type", audio.network ? networkTypeText(networkTypeOf(audio)) : "nullptr");
    r.add_field("Video Network Type", video.network ? networkTypeText(networkTypeOf(video)) : "nullptr");
    r.add_field("Our SDP", kivo::string_ref(sdpLogText(ours)));
    r.add_field("Their SDP", kivo::string_ref(sdpLogText(theirs)));
  }
  ours.media.clear();
  const bool sdesOff = srtp.Sdes.Mode == Settings::SecurityMode::Disabled;
  const bool dtlsOff = srtp.Dtls.Mode == Settings::SecurityMode::Disabled;
  for (int32_t index = 0; index < theirs.media.size(); ++index) {
    const media_description& m = *theirs.media[index];
    const char* reason = "Media stream is disabled.";
    bool accepted = false;
    int32_t transport = 0;
    if (m.line.port == "0") {
    } else if (reason = "Unsupported media transport.", !parseTransport(m.line.protocol, transport)) {
    } else {
      const bool crypto = !m.attributes.cryptos.empty();
      const bool dtls = hasDtlsAttributes(theirs, index);
      bool go = true;
      if (transport & Transport::Sdes) {
        reason = "The specified media type is not supported over RTP/SAVP[F] transport.";
        go = isAudioOrVideo(m);
        if (go && !crypto && !dtls) {
          reason = "Peer requires secure session via RTP/SAVP[F] but doesn't offer a supported key exchange mechanism.";
          go = false;
        } else if (go && crypto && !dtls) {
          reason = "Peer requires secure session via RTP/SAVP[F]+SDES which is disabled on local side.";
          go = !sdesOff;
        } else if (go && dtls && !crypto) {
          reason = "Peer requires secure session via RTP/SAVP[F]+DTLS which is disabled on local side.";
          go = !dtlsOff;
        } else if (go) {
          reason = "Peer requires secure session via RTP/SAVP[F]+SDES or +DTLS which are both disabled on local side.";
          go = !(sdesOff && dtlsOff);
        }
      } else if (transport & Transport::Dtls) {
        reason = "The specified media type is not supported over UDP/TLS/RTP/SAVP[F] transport.";
        go = isAudioOrVideo(m);
        if (go) {
          reason = "Peer requires secure session via RTP/SAVP[F]+DTLS but doesn't provide all required attributes.";
          go = dtls;
        }
        if (go) {
          reason = "Peer requires secure session via RTP/SAVP[F]+DTLS which is disabled on local side.";
          go = !dtlsOff;
        }
      } else if (transport & Transport::Plain) {
        reason = "The specified media type is not supported over RTP/AVP[F] transport.";
        go = isAudioOrVideo(m);
        if (go) {
          reason = "Not a secure session; RTP/SAVP[F]+SDES or +DTLS is required on local side.";
          go = srtp.Sdes.Mode != Settings::SecurityMode::Required && srtp.Dtls.Mode != Settings::SecurityMode::Required;
        }
      } else {
        reason = "The specified media type is not supported over MSRP transport.";
        go = isTextMessage(m) || isFileTransfer(m);
      }
      if (go) {
        if (m.line.media == "audio") {
          reason = "Audio is not desired on local side right now.";
          if (desiredMedia_ & Media::Audio) {
            reason = "Problem with audio media local network transport.";
            if (audio.network) accepted = acceptStreamLine(ours, theirs, index, audio, audioMatch, reason);
          }
        } else if (m.line.media == "video") {
          const Settings::PerNetworkType_& entry = common_.settings.PerNetworkType[networkTypeOf(video) == 1 ? 1 : 0];
          reason = "No video codec is enabled on local side for current network type.";
          if (!entry.Codecs.Video.empty()) {
            reason = "Video is not desired on local side right now.";
            if (desiredMedia_ & (Media::IncomingVideo | Media::OutgoingVideo)) {
              reason = "Problem with video media local network transport.";
              if (video.network) accepted = acceptStreamLine(ours, theirs, index, video, videoMatch, reason);
            }
          }
        } else if (isTextMessage(m)) {
          accepted = acceptTextLine(ours, theirs, index, textMatch, reason);
        } else {
          reason = "Media type not supported.";
        }
      }
    }
    if (!accepted) refuseLine(ours, theirs, index, reason);
  }
  ours.times = theirs.times;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::processTheirSessionDescription");
    r.add_field("Our Exit SDP", kivo::string_ref(sdpLogText(ours)));
  }
}

}  // namespace Rtp

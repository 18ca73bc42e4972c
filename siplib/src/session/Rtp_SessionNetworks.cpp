// The session's networks: the media certificate and relay-server names
// awaited before the first networks exist, the feasible interfaces, one
// stream network per wanted stream, their state changes, the wait for a
// usable network, rebuilding on network changes, and pointing a stream's
// network at the addresses to use.
//
// Everything runs on the session's loop thread; networks report through
// one-shot messages posted to that loop.
#include "Rtp_MediaCertificate.h"
#include "Rtp_NetworkDtls.h"
#include "Rtp_NetworkZrtpLayer.h"
#include "Rtp_MediaContext.h"
#include "Rtp_NetworkCommon.h"
#include "Rtp_Session.h"
#include "kivo_convert.h"
#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_net_communicator2.h"
#include "kivo_time.h"

namespace Rtp {

using kivo::network::address;
using kivo::network::interface_description;

namespace {

bool hasIpValue(const address& a) noexcept { return a.ipv4 != 0 || !a.ipv6.is_unspecified(); }

kivo::string addressText(const address& a) { return addressHasNoIp(a) && a.port == 0 ? kivo::string("(unspecified)") : a.to_string(); }

bool isLoopbackAddress(const address& a) noexcept {
  if (a.ipv4 != 0) return (a.ipv4 >> 24) == 127;
  kivo::network::ipv6_address one;
  one.groups[7] = 1;
  return a.ipv6 == one;
}

kivo::string interfaceListText(const kivo::array<interface_description>& list) {
  kivo::string out;
  kivo::network::append_interface_list(out, list);
  return out;
}

kivo::auto_ptr<Private::NetworkSrtp::Keys> keysOf(const Session::SdesCrypto& c) {
  kivo::auto_ptr<Private::NetworkSrtp::Keys> k(new Private::NetworkSrtp::Keys);
  k->suite = uint32_t(c.suite);
  k->localKey = c.masterKey;
  k->localSalt = c.masterSalt;
  k->remoteKey = c.theirMasterKey;
  k->remoteSalt = c.theirMasterSalt;
  k->mki = c.mki;
  if (c.srtpLifetime != 0) k->srtpLifetime = int64_t(c.srtpLifetime);
  if (c.srtcpLifetime != 0) k->srtcpLifetime = int64_t(c.srtcpLifetime);
  k->keyDerivationRate = c.keyDerivationRate;
  return k;
}

}  // namespace

// ------------------------------------------------------------ stream network

namespace {

// DTLS-SRTP and ZRTP as the product runs them (the settings decide whether
// each is used); a media context may install others.
const Private::NetworkSecurityLayers& defaultSecurityLayers() {
  static const Private::NetworkSecurityLayers layers = [] {
    Private::NetworkSecurityLayers l;
    l.dtls = &Private::NetworkDtls::create;
    l.zrtp = Private::NetworkZrtpLayer::factory();
    return l;
  }();
  return layers;
}

}  // namespace

Session::StreamNetwork::StreamNetwork(Session& s, MediaStream& stream, const kivo::array<interface_description>& interfaces)
    : session(s) {
  Private::NetworkSocketFactory f;
  f.context = s.mediaContext().sockets;
  f.hints.SignallingChannel = s.signallingRemote_;
  f.interfaces = interfaces;
  const Private::NetworkSecurityLayers* layers = s.mediaContext().securityLayers;
  network.reset(new Private::Network(s, stream.record, &stream, f, layers ? *layers : defaultSecurityLayers()));
}


Session::StreamNetwork::~StreamNetwork() = default;

int32_t Session::StreamNetwork::networkTypeOf(const address& local) { return network->networkTypeOf(local); }
kivo::sdp::fingerprint Session::StreamNetwork::localDtlsFingerprint() { return network->localDtlsFingerprint(); }
kivo::string Session::StreamNetwork::zrtpHashAttribute() { return network->zrtpHashAttribute(); }
int32_t Session::StreamNetwork::dtlsEndpointRole() { return network->dtlsEndpointRole(); }
Private::StreamNatValues Session::StreamNetwork::natTraversalValues() {
  return network ? network->natTraversalValues() : Private::StreamNatValues();
}

int32_t Session::StreamNetwork::state() { return network ? network->state() : int32_t(Private::Network::Error); }

void Session::StreamNetwork::takeCandidates(const kivo::network::ice::default_candidate_merits& merits) {
  candidates.clear();
  Private::NetworkShared& shared = network->shared();
  if (shared.rtpSocket) shared.rtpSocket->collectCandidates(candidates);
  if (shared.rtcpSocket) shared.rtcpSocket->collectCandidates(candidates);
  kivo::network::ice::eliminate_redundant_candidates(candidates);
  const int32_t rtp = kivo::network::ice::find_default_candidate(candidates, 1, merits);
  const int32_t rtcp = kivo::network::ice::find_default_candidate(candidates, 2, merits);
  if (rtp >= candidates.size() || rtcp >= candidates.size()) {
    candidates.clear();
    return;
  }
  defaultLocalRtp = candidates[rtp]->address;
  defaultLocalRtcp = candidates[rtcp]->address;
}

Session::StreamNetwork* Session::MediaStream::streamNetwork() const noexcept {
  return dynamic_cast<StreamNetwork*>(network.get());
}

void Session::MediaStream::packetSinkWrite(bool marker, int32_t payloadType, uint32_t extendedSequence,
                                           uint32_t timestamp, uint32_t ssrc, int32_t csrcCount,
                                           const uint32_t* csrcs, int32_t paddingCount, const uint8_t* extension,
                                           int32_t extensionLength, const uint8_t* payload, int32_t length,
                                           kivo::time::ntp_timestamp arrival) {
  kivo::critical_section_lock lock(ioLock);
  if (ioSink)
    ioSink->packetSinkWrite(marker, payloadType, extendedSequence, timestamp, ssrc, csrcCount, csrcs, paddingCount,
                            extension, extensionLength, payload, length, arrival);
}

// -------------------------------------------------------- media certificate

void Session::prepareFirstNetworks() {
  if (awaitingMediaCertificate()) return;
  resolveTurnServers();
}

// A stream network takes the DTLS certificate when it is made, and our
// description carries its fingerprint; a network made before the process's
// certificate exists would offer DTLS-SRTP without fingerprint or setup and
// never encrypt. So the first networks wait for it, as for relay names.
bool Session::awaitingMediaCertificate() {
  Settings::Srtp_::Dtls_& dtls = common_.srtp.Dtls;
  if (dtls.Mode == Settings::SecurityMode::Disabled || dtls.Certificate) {
    certificateWait_.reset();
    return false;
  }
  const MediaCertificate::KeyKind kind = MediaCertificate::keyKindOf(dtls);
  const char* outcome = nullptr;
  if (certificateWait_ && MediaCertificate::failed(kind)) {
    // As when making it fails before the session exists: no DTLS.
    certificateWait_.reset();
    dtls.Mode = Settings::SecurityMode::Disabled;
    outcome = "\nMaking the media certificate failed; DTLS-SRTP is disabled.";
  } else {
    certificateWait_ = kivo::make_shared<int>(0);
    const kivo::weak_ptr<int> waiting(certificateWait_);
    dtls.Certificate = MediaCertificate::current(kind, kivo::time::now_utc() / 1000000,
                                                 kivo::make_fun_message(KIVO_HERE, [this, waiting] {
                                                   if (!waiting.lock()) return;
                                                   if (state_ == PreparingOurOffer || state_ == PreparingOurAnswer)
                                                     prepareFirstNetworks();
                                                 }));
    if (dtls.Certificate) certificateWait_.reset();
    outcome = dtls.Certificate ? "\nMedia certificate is ready." : "\nWaiting for the media certificate...";
  }
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::awaitingMediaCertificate");
    r.add_field("State", sessionStateText(state_));
    r.append_message(outcome);
  }
  return bool(certificateWait_);
}

// ------------------------------------------------------- relay server names

void Session::resolveTurnServers() {
  Settings::NatTraversal_& n = common_.natTraversal;
  if (n.Mode == Settings::NatTraversalMode::Disabled) {
    networkParametersChanged();
    return;
  }
  resolving_ = n.TurnServers.size();
  resolveNextTurnServer();
}

void Session::resolveNextTurnServer() {
  Settings::NatTraversal_& n = common_.natTraversal;
  kivo::network::communicator2* dns = common_.context->communicator;
  while (--resolving_ >= 0) {
    Settings::TurnServer& entry = n.TurnServers[resolving_];
    if (hasIpValue(entry.Address)) continue;
    if (!entry.Address.host.empty() && dns) {
      const kivo::string host = entry.Address.host;
      auto start = [&](bool ipv6) {
        kivo::auto_ptr<kivo::network::dns::request> q(new kivo::network::dns::request);
        q->name = kivo::stable_string(host.ref());
        q->context = resolving_;
        kivo::handle2 h =
            ipv6 ? dns->dns_query_aaaa(std::move(q), this, &Session::turnServerAaaaAnswer)
                 : dns->dns_query_a(std::move(q), this, &Session::turnServerAAnswer);
        if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
          r.append_message("Rtp::Session::resolveTurnServers");
          r.add_field("State", sessionStateText(state_));
          r.append_message(h ? (ipv6 ? "\nQuerying DNS AAAA record..." : "\nQuerying DNS A record...")
                             : (ipv6 ? "\nFailed to initiate DNS AAAA query." : "\nFailed to initiate DNS A query."));
          r.add_field("Host Name", host.ref());
        }
        (ipv6 ? dnsAaaa_ : dnsA_) = std::move(h);
      };
      start(false);
      start(true);
      if (dnsA_ || dnsAaaa_) return;  // resumes when the answers are in
    }
    n.TurnServers.erase(resolving_);
  }
  resolving_ = -1;
  if (n.TurnServers.empty()) n.Mode = Settings::NatTraversalMode::Disabled;
  networkParametersChanged();
}

void Session::turnServerAAnswer(kivo::auto_ptr<kivo::network::dns::request> request,
                                kivo::auto_ptr<kivo::network::communicator2::a_records> records) {
  address value;
  const bool found = records && !records->empty();
  if (found) value.ipv4 = (*records)[0].address;
  turnServerAnswered(false, std::move(request), found, value);
}

void Session::turnServerAaaaAnswer(kivo::auto_ptr<kivo::network::dns::request> request,
                                   kivo::auto_ptr<kivo::network::communicator2::aaaa_records> records) {
  address value;
  const bool found = records && !records->empty();
  if (found) value.ipv6 = (*records)[0].address;
  turnServerAnswered(true, std::move(request), found, value);
}

void Session::turnServerAnswered(bool ipv6, kivo::auto_ptr<kivo::network::dns::request> request, bool found,
                                 const address& value) {
  const int32_t index = request ? int32_t(request->context) : -1;
  kivo::handle2 done = std::move(ipv6 ? dnsAaaa_ : dnsA_);  // released when this returns
  Settings::NatTraversal_& n = common_.natTraversal;
  if (index != resolving_ || index < 0 || index >= n.TurnServers.size()) return;
  Settings::TurnServer& entry = n.TurnServers[index];
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::resolveTurnServers");
    r.add_field("State", sessionStateText(state_));
    if (found) {
      r.append_message(ipv6 ? "\nDNS AAAA query finished." : "\nDNS A query finished.");
      r.add_field("Host Name", entry.Address.host.ref());
      r.add_field(ipv6 ? "IPv6 Address" : "IPv4 Address",
                  ipv6 ? kivo::string_ref(kivo::network::ipv6_to_rfc5952_text(value.ipv6).ref())
                       : kivo::string_ref(kivo::network::ipv4_to_text(value.ipv4).ref()));
    } else {
      r.append_message(ipv6 ? "\nDNS AAAA record is not available or unusable."
                            : "\nDNS A record is not available or unusable.");
      r.add_field("Host Name", entry.Address.host.ref());
    }
  }
  if (found) {
    if (ipv6)
      entry.Address.ipv6 = value.ipv6;
    else
      entry.Address.ipv4 = value.ipv4;
  }
  if (dnsA_ || dnsAaaa_) return;  // the other answer is still awaited
  if (!hasIpValue(entry.Address)) n.TurnServers.erase(index);
  // The walk goes on from the end of the list, where every entry that is
  // left has an IP value or was looked up already.
  resolving_ = n.TurnServers.size();
  resolveNextTurnServer();
}

// -------------------------------------------------------------- interfaces

kivo::array<interface_description> Session::selectNetworkInterfaces() {
  kivo::array<interface_description> list;
  kivo::network::communicator2* c = common_.context->communicator;
  if (c && c->detector()) {
    kivo::network::interface_snapshot all = c->detector()->do_get_all_interfaces();
    for (interface_description& i : all)
      if ((i.flags & kivo::network::interface_flag_up) && !(i.flags & kivo::network::interface_flag_loopback))
        list.push_back(std::move(i));
    if (!c->interface_constraint().empty()) c->interface_constraint().filter_and_order(list, signallingLocal_);
  }
  if (hasIpValue(signallingLocal_)) {
    int32_t found = -1;
    for (int32_t i = 0; i < list.size() && found < 0; ++i)
      if (kivo::network::same_ip(list[i].address, signallingLocal_) ||
          kivo::network::same_ip(signallingLocal_, list[i].address))
        found = i;
    if (found < 0) {
      interface_description d;
      d.name = "Signaling";
      d.address = signallingLocal_;
      d.address.port = 0;
      d.address.host.clear();
      d.prefix_length = 32;
      d.flags = kivo::network::interface_flag_up;
      if (isLoopbackAddress(signallingLocal_)) d.flags |= kivo::network::interface_flag_loopback;
      list.insert(0, std::move(d));
    } else if (found > 0) {
      interface_description moved = std::move(list[found]);
      list.erase(found);
      list.insert(0, std::move(moved));
    }
  }
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::selectNetworkInterfaces");
    r.append_message("\nSelected feasible network interfaces.");
    if (common_.context->customInterfaceRating) r.append_message("\nNOTE: Using custom interface rating function.");
    r.add_field("Signalling Channel Local Address", addressText(signallingLocal_).ref());
    r.add_field("Signalling Channel Remote Address", addressText(signallingRemote_).ref());
    r.add_field(common_.context->customInterfaceRating ? "Initial Feasible Network Interfaces"
                                                        : "Feasible Network Interfaces",
                interfaceListText(list).ref());
  }
  if (common_.context->customInterfaceRating) {
    common_.context->customInterfaceRating(list);
    if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
      r.append_message("Rtp::Session::selectNetworkInterfaces");
      r.add_field("Final Feasible Network Interfaces", interfaceListText(list).ref());
    }
  }
  return list;
}

void Session::setSignallingHintAddresses(const kivo::array<address>& addresses) {
  signallingLocal_ = addresses.size() > 0 ? addresses[0] : address();
  signallingRemote_ = addresses.size() > 1 ? addresses[1] : address();
}

// ---------------------------------------------------------------- networks

void Session::dropStreamNetwork(MediaStream& stream) {
  stream.exchangeNetwork(nullptr).reset();
}

void Session::initializeNetworks() {
  const bool audioDesired = (desiredMedia_ & Media::Audio) != 0;
  bool videoConfigured = false;
  for (const Settings::PerNetworkType_& e : common_.settings.PerNetworkType)
    if (!e.Codecs.Video.empty()) videoConfigured = true;
  bool theirVideo = false;
  for (int32_t i = 0; i < theirSdp.media.size(); ++i) {
    const kivo::sdp::media_description& m = *theirSdp.media[i];
    int32_t bit = 0;
    uint16_t port = 0;
    if (m.line.media == "video" && parseTransport(m.line.protocol.ref(), bit) && (bit & Transport::AllRtp) &&
        kivo::network::parse_port(m.line.port.ref(), port))
      theirVideo = true;
  }
  const bool videoDesired = videoConfigured && ((desiredMedia_ & Media::OutgoingVideo) ||
                                                ((desiredMedia_ & Media::IncomingVideo) && theirVideo));
  const bool canBuild = common_.context->sockets != nullptr;

  kivo::array<interface_description> interfaces;
  bool interfacesChosen = false;
  bool reset[2] = {false, false};
  MediaStream* streams[2] = {&audio, &video};
  const bool desired[2] = {audioDesired, videoDesired};
  bool working[2];
  for (int i = 0; i < 2; ++i) {
    StreamNetwork* n = streams[i]->streamNetwork();
    working[i] = n && n->state() != Private::Network::Error;
    if (!desired[i] || working[i] || !canBuild) continue;
    if (state_ == NotInTransaction) setState(PreparingOurOffer);
    if (!interfacesChosen) {
      interfaces = selectNetworkInterfaces();
      interfacesChosen = true;
    }
    streams[i]->exchangeNetwork(kivo::auto_ptr<Private::IStreamNetwork>(new StreamNetwork(*this, *streams[i], interfaces)))
        .reset();
    reset[i] = true;
  }
  const bool textDesired =
      msrpCore_ && (desiredMedia_ & Media::TextMessage) &&
      (findMessageMedia(theirSdp, Transport::Msrp) < theirSdp.media.size() ||
       findMessageMedia(ourSdp, Transport::Msrp) < ourSdp.media.size() || hasOutgoingTextMessages());
  bool textReset = false;
  if (textDesired && (!text.session || text.session->state() == Private::IMsrpSession::Error)) {
    if (state_ == NotInTransaction) setState(PreparingOurOffer);
    text.session = textMessageCreateTransport();
    textReset = bool(text.session);
  }
  if (reset[0]) audioNetworkStateChanged();
  if (reset[1]) videoNetworkStateChanged();
  if (textReset) textMessageNetworkStateChanged();
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::initializeNetworks");
    r.add_field("State", sessionStateText(state_));
    for (int i = 0; i < 2; ++i)
      r.add_field(i == 0 ? "Network for Audio" : "Network for Video",
                  kivo::format("Working: %{}, Desired: %{}, Was Reset: %{}", working[i] ? "Yes" : "No",
                               desired[i] ? "Yes" : "No", reset[i] ? "Yes" : "No")
                      .ref());
  }
}

void Session::audioNetworkStateChanged() { streamNetworkStateChanged(audio, "Rtp::Session::audioNetworkStateChanged"); }
void Session::videoNetworkStateChanged() { streamNetworkStateChanged(video, "Rtp::Session::videoNetworkStateChanged"); }

void Session::streamNetworkStateChanged(MediaStream& stream, const char* headline) {
  StreamNetwork* n = stream.streamNetwork();
  if (!n) return;
  const bool isAudio = &stream == &audio;
  n->network->setStateCallback(kivo::make_fun_message(KIVO_HERE, [this, isAudio] {
    if (isAudio)
      audioNetworkStateChanged();
    else
      videoNetworkStateChanged();
  }));
  const int32_t s = n->state();
  switch (state_) {
    case PreparingOurOffer:
    case PreparingOurAnswer:
      if (s == Private::Network::Ready) {
        n->takeCandidates(common_.natTraversal.Ice.MeritOfTypeOfDefaultCandidate);
        if (n->candidates.empty()) {
          dropStreamNetwork(stream);
        } else {
          for (const auto& c : n->candidates) stream.ice.localCandidates.push_back(c);
        }
        networkChanged_.post();
      } else if (s == Private::Network::Error) {
        dropStreamNetwork(stream);
        networkChanged_.post();
      }
      break;
    case OurOfferChanged:
    case OurAnswerReady:
    case NotInTransaction:
      if (s == Private::Network::Error) {
        const kivo::error_stack errors = n->network->errors();
        Private::NetworkShared& shared = n->network->shared();
        const bool dtlsFailed = shared.dtls && shared.dtls->state() == Private::INetworkDtlsLayer::Error;
        const bool zrtpFailed = shared.zrtp && shared.zrtp->state() == 1;
        if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
          r.append_message(headline);
          r.add_field("State", sessionStateText(state_));
          r.add_field("Error", errors.to_string().ref());
        }
        reportNetworkError(errors, dtlsFailed, zrtpFailed);
      }
      break;
    default:
      break;
  }
}

void Session::reportNetworkError(const kivo::error_stack& errors, bool dtlsFailed, bool zrtpFailed) {
  // Only a failed key exchange that the settings require ends the session;
  // anything else is worth another set of networks.
  const bool fatal = (dtlsFailed && common_.srtp.Dtls.Mode == Settings::SecurityMode::Required) ||
                     (zrtpFailed && common_.srtp.Zrtp.Mode == Settings::SecurityMode::Required);
  if (fatal) {
    if (state_ != Error) {
      errors_ = errors;
      setState(Error);
    }
    return;
  }
  networkRetry_.post();
}

void Session::someNetworkChanged() {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::someNetworkChanged");
    r.add_field("State", sessionStateText(state_));
  }
  networkChanged_.set(kivo::make_fun_message(KIVO_HERE, [this] { someNetworkChanged(); }));
  bool any = false;
  for (MediaStream* s : {static_cast<MediaStream*>(&audio), static_cast<MediaStream*>(&video)}) {
    StreamNetwork* n = s->streamNetwork();
    if (!n) continue;
    if (!n->candidates.empty() && n->state() == Private::Network::Error) {
      dropStreamNetwork(*s);
      continue;
    }
    if (n->candidates.empty()) return;  // still gathering
    any = true;
  }
  if (text.session) {
    const int32_t msrp = text.session->state();
    if (msrp == Private::IMsrpSession::Error) {
      text.session.reset();
    } else if (msrp == Private::IMsrpSession::Initializing) {
      return;
    } else {
      any = true;
    }
  }
  if (any) {
    noNetwork_ = false;
    noNetworkTimer_.cancel_all();
    if (state_ == PreparingOurOffer)
      finishOurOffer();
    else if (state_ == PreparingOurAnswer)
      finishOurAnswer();
    return;
  }
  if (!noNetwork_) {
    noNetwork_ = true;
    noNetworkTimer_.post_delayed(kivo::make_fun_message(KIVO_HERE, [this] { noNetworkTimeout(); }),
                                 uint32_t(common_.settings.MaxTimeToWaitForWorkingNetworkInMilliSeconds));
  }
  networkRetry_.post_delayed(500);
}

void Session::noNetworkTimeout() {
  const int32_t ms = common_.settings.MaxTimeToWaitForWorkingNetworkInMilliSeconds;
  kivo::string text = kivo::format(
      "\nThe network down condition exceeded the configured amount of time: %{} ms.\nReporting error.", ms);
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::noNetworkTimeout");
    r.add_field("State", sessionStateText(state_));
    r.append_message(text.ref());
  }
  fail(kivo::error_code{Error_::NoNetwork, &Error_::domain()}, KIVO_HERE, std::move(text));
}

void Session::networkParametersChanged() {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::networkParametersChanged");
    r.add_field("State", sessionStateText(state_));
  }
  if (common_.context->communicator) common_.context->communicator->nat64().start();
  if (!networkRetry_.has_message())
    networkRetry_.set(kivo::make_fun_message(KIVO_HERE, [this] { networkParametersChanged(); }));
  switch (state_) {
    case OurOfferChanged:
      pendingNetworkParametersChanged_ = true;
      return;
    case NotInitialized:
    case Error:
      return;
    case OurAnswerReady:
      setState(PreparingOurAnswer);
      break;
    case NotInTransaction:
      setState(PreparingOurOffer);
      break;
    default:
      break;
  }
  stopIce();
  for (MediaStream* s : {static_cast<MediaStream*>(&audio), static_cast<MediaStream*>(&video)}) {
    dropStreamNetwork(*s);
    s->ice.localCandidates.clear();
  }
  pauseIncomingWaits();
  text.session.reset();
  initializeNetworks();
  networkChanged_.post();
}

// ------------------------------------------------- starting and updating

void Session::startOrUpdateNetwork(MediaStream& stream, StreamNetwork& n) {
  using kivo::network::ice::candidate_pair;
  kivo::network::ice::counted<candidate_pair> pairs[2] = {stream.ice.selectedRtp, stream.ice.selectedRtcp};
  const StreamInfo* info = stream.info.get();
  const bool useIncoming = common_.natTraversal.UseIncomingMediaAddressForOutgoingMedia;
  address remoteDefault[2];
  if (info) {
    remoteDefault[0] = useIncoming && !addressHasNoIp(n.incomingRtp) ? n.incomingRtp : info->rtpAddress;
    remoteDefault[1] = useIncoming && !addressHasNoIp(n.incomingRtcp) ? n.incomingRtcp : info->rtcpAddress;
  }
  const address localDefault[2] = {n.defaultLocalRtp, n.defaultLocalRtcp};
  address next[4];
  for (int i = 0; i < 2; ++i) {
    const candidate_pair* p = pairs[i].get();
    if (p && p->local) {
      const kivo::network::ice::candidate& l = *p->local;
      next[i] = l.base ? l.base->address : l.address;
    } else {
      next[i] = localDefault[i];
    }
    next[2 + i] = p && p->remote ? p->remote->address : remoteDefault[i];
  }

  kivo::auto_ptr<Private::NetworkSrtp::Keys> sdes;
  if (info && info->sdesCrypto) {
    kivo::auto_ptr<Private::NetworkSrtp::Keys> keys = keysOf(*info->sdesCrypto);
    uint8_t digest[20];
    keys->digest(digest);
    if (memcmp(digest, stream.sdesDigest, 20) != 0) {
      memcpy(stream.sdesDigest, digest, 20);
      sdes = std::move(keys);
    }
  }

  if (auto r = kivo::incident::report::debug(KIVO_HERE, common_.tag); r.entry) {
    r.append_message("Rtp::Session::MediaStream::startOrUpdateNetwork");
    r.add_field("State", sessionStateText(state_));
    auto pairLocal = [&](int i) {
      return pairs[i] && pairs[i]->local ? pairs[i]->local->address.to_string() : kivo::string("(unspecified)");
    };
    auto pairRemote = [&](int i) {
      return pairs[i] && pairs[i]->remote ? pairs[i]->remote->address.to_string() : kivo::string("(unspecified)");
    };
    r.add_field("Available Local Addresses",
                kivo::format(" RTP (SDP): %{}\nRTCP (SDP): %{}\n RTP (ICE): %{}\nRTCP (ICE): %{}",
                             addressText(localDefault[0]), addressText(localDefault[1]), pairLocal(0), pairLocal(1))
                    .ref());
    r.add_field("Available Remote Addresses",
                kivo::format(" RTP (SDP): %{}\nRTCP (SDP): %{}\n RTP (Inc): %{}\nRTCP (Inc): %{}\n RTP (ICE): "
                             "%{}\nRTCP (ICE): %{}",
                             addressText(info ? info->rtpAddress : address()),
                             addressText(info ? info->rtcpAddress : address()), addressText(n.incomingRtp),
                             addressText(n.incomingRtcp), pairRemote(0), pairRemote(1))
                    .ref());
    r.add_field("Use Incoming", useIncoming ? "Yes" : "No");
    r.add_field("Selected Local Addresses",
                kivo::format(" RTP: %{}; was %{}\nRTCP: %{}; was %{}", addressText(next[0]), addressText(n.current[0]),
                             addressText(next[1]), addressText(n.current[1]))
                    .ref());
    r.add_field("Selected Remote Addresses",
                kivo::format(" RTP: %{}; was %{}\nRTCP: %{}; was %{}", addressText(next[2]), addressText(n.current[2]),
                             addressText(next[3]), addressText(n.current[3]))
                    .ref());
  }

  const int32_t s = n.state();
  bool same = !sdes && s == Private::Network::Started;
  for (int i = 0; i < 4 && same; ++i) same = next[i] == n.current[i];
  if (same) return;
  for (int i = 0; i < 4; ++i) n.current[i] = next[i];
  if (s != Private::Network::Ready && s != Private::Network::Started) return;
  const address local[2] = {next[0], next[1]};
  const address remote[2] = {next[2], next[3]};
  n.network->start(local, remote, info && info->rtcpMux, info ? info->ourSetup : 0,
                   info ? info->theirFingerprint : kivo::sdp::fingerprint(), std::move(sdes));
}

void Session::refreshIncomingAddresses(MediaStream& stream) {
  StreamNetwork* n = stream.streamNetwork();
  if (!n || !stream.info) return;
  address rtp, rtcp;
  n->network->copyObservedAddresses(rtp, rtcp);
  const bool rtpChanged = !addressHasNoIp(rtp) && !(rtp == n->incomingRtp);
  const bool rtcpChanged = !addressHasNoIp(rtcp) && !(rtcp == n->incomingRtcp);
  if (!rtpChanged && !rtcpChanged) return;
  if (!addressHasNoIp(rtp)) n->incomingRtp = rtp;
  if (!addressHasNoIp(rtcp)) n->incomingRtcp = rtcp;
  startOrUpdateNetwork(stream, *n);
}

}  // namespace Rtp

// The RTP network of a stream: construction with its two sockets, their
// bring-up, start, stop and failure, the key-exchange watchers and the ICE
// channel. Reception, sending and RTCP are in the files beside it.
#include <utility>

#include "Rtp_MediaClock.h"
#include "Rtp_MediaContext.h"
#include "Rtp_NetworkCommon.h"
#include "kivo_incident.h"
#include "kivo_msg_loop.h"
#include "kivo_net_platform.h"
#include "kivo_random_uniform.h"
#include "kivo_srtp_suites.h"

namespace Rtp::Private {

using kivo::network::address;

namespace {

constexpr int32_t netPortAttempts = 11;

// Higher replaces lower: None 1, Sdes 2, Dtls 3, Zrtp 4.
int32_t netRank(int32_t method) noexcept {
  switch (method) {
    case KeyExchange::None: return 1;
    case KeyExchange::Sdes: return 2;
    case KeyExchange::Dtls: return 3;
    case KeyExchange::Zrtp: return 4;
    default: return 0;
  }
}

template <class T>
kivo::shared_ptr<typename ThreadSafeSharedQueue<T>::Shared> netQueue(std::function<void()> reader) {
  auto s = kivo::make_shared<typename ThreadSafeSharedQueue<T>::Shared>();
  s->target = kivo::message_loop::get_multi_thread_context();
  s->drain = [reader = std::move(reader)](typename ThreadSafeSharedQueue<T>::Shared&) { reader(); };
  s->wakeUpWanted = true;
  return s;
}

kivo::auto_ptr<UdpSocket::Server> netServerRecord(const Settings::NatTraversal_& nat) {
  for (const Settings::TurnServer& t : nat.TurnServers) {
    if (!t.Enabled) continue;
    kivo::auto_ptr<UdpSocket::Server> s(new UdpSocket::Server);
    s->address = t.Address;
    s->userName = t.UserName;
    s->password = t.Password;
    s->userAgent = t.UserAgent;
    s->requireResponseMAC = t.RequireResponseMAC;
    s->symmetricNat.ignore = nat.SymmetricNat.Ignore;
    s->symmetricNat.substituteIPv4 = nat.SymmetricNat.SubstituteForLocalPublicAddress.IPv4;
    s->symmetricNat.substituteIPv6 = nat.SymmetricNat.SubstituteForLocalPublicAddress.IPv6;
    return s;
  }
  return {};
}

}  // namespace

// ---- shared record

NetworkShared::NetworkShared(SessionRecords& s, SessionRecords::MediaRecord& m) : session(&s), media(&m) {
  logSource = m.tag;
  appendObjectTag(logSource, "RtpNetwork", this);
}

bool NetworkShared::isAudio() const noexcept { return media == &session->audioRecord; }
const Settings& NetworkShared::settings() const noexcept { return session->settings(); }
const Settings::Srtp_& NetworkShared::srtp() const noexcept { return session->srtp(); }

bool NetworkShared::keyExchangeInProgress() const {
  if (dtls && dtls->state() == INetworkDtlsLayer::KeyExchangeInProgress) return true;
  if (zrtp) {
    const int32_t z = zrtp->state();
    if (z >= 6 && z <= 13 && z != 11) return true;
  }
  return false;
}

bool NetworkShared::srtpRequiredButNotReady() const noexcept {
  if (media->srtp) return false;
  const Settings::Srtp_& s = srtp();
  return s.Dtls.Mode == Settings::SecurityMode::Required || s.Zrtp.Mode == Settings::SecurityMode::Required;
}

void NetworkShared::clockNow(uint64_t& ntp, uint32_t& rtp) const {
  if (media->mediaClock) {
    kivo::time::ntp_timestamp n = 0;
    rtp = media->mediaClock->currentTimestampAndTime(n);
    ntp = n;
  } else {
    // No encoder yet: the wall clock, and the RTP time the record last saw.
    ntp = kivo::time::to_ntp(kivo::time::now_utc());
    rtp = media->clock.rtpNow;
  }
}

// ---- construction

const char* Network::stateText(int32_t state) noexcept {
  switch (state) {
    case Initializing: return "Initializing";
    case Ready: return "Ready";
    case Started: return "Started";
    case Error: return "Error";
    default: return "!!!";
  }
}

Network::Network(SessionRecords& session, SessionRecords::MediaRecord& media, IPacketSink* packetSink,
                 const NetworkSocketFactory& sockets, const NetworkSecurityLayers& layers)
    : shared_(session, media),
      dtls_(layers.dtls ? layers.dtls(shared_) : kivo::auto_ptr<INetworkDtlsLayer>()),
      zrtp_(layers.zrtp ? layers.zrtp(shared_) : kivo::auto_ptr<INetworkZrtpLayer>()),
      rtcpQueue_(netQueue<IncomingPacket>([this] { processIncomingRtcp(); })),
      rtcpSink_(rtcpQueue_),
      keyFrameQueue_(netQueue<bool>([this] { processKeyFrameRequests(); })),
      keyFrameSink_(keyFrameQueue_),
      sender_(shared_),
      receiver_(shared_, ThreadSafeSharedQueue<IncomingPacket>::Sink(rtcpQueue_), packetSink),
      random_(&kivo::random::uniform::generator::acquire_thread_instance()) {
  shared_.dtls = dtls_.get();
  shared_.zrtp = zrtp_.get();

  const Settings& settings = shared_.settings();
  const uint16_t first = settings.RtpPortRange.Start;
  const uint16_t last = settings.RtpPortRange.End;
  // A range must hold an even port and the one above it.
  if (last < first || last - first < 2) {
    shared_.errors.push(kivo::generic_error::precondition_violation, kivo::generic_error::domain(), KIVO_HERE,
                        kivo::string("Invalid RTP port range."));
    return;
  }
  if (sockets.context == nullptr) {
    shared_.errors.push(kivo::generic_error::subcomponent_failure, kivo::generic_error::domain(), KIVO_HERE,
                        kivo::string("RTP socket failure."));
    return;
  }
  const bool audio = shared_.isAudio();
  for (int32_t attempt = 0; attempt < netPortAttempts; ++attempt) {
    const uint32_t r = random_->draw(uint32_t(last - first - 2));
    const uint32_t c = uint32_t(first) + 1 + r;
    const uint16_t port = uint16_t(c % 2 == 0 ? c : c - 1);
    int status = 0;
    kivo::auto_ptr<UdpSocket> rtp(new UdpSocket(*sockets.context, audio ? 1 : 3, sockets.hints, sockets.interfaces,
                                                port, &receiver_, &status, shared_.logSource));
    if (status == 0) {
      kivo::auto_ptr<UdpSocket> rtcp(new UdpSocket(*sockets.context, audio ? 2 : 4, sockets.hints,
                                                   sockets.interfaces, uint16_t(port + 1), this, &status,
                                                   shared_.logSource));
      if (status == 0) {
        shared_.rtpPort = port;
        shared_.rtpSocket = std::move(rtp);
        shared_.rtcpSocket = std::move(rtcp);
        break;
      }
    }
    if (status != 2) break;
  }
  if (!shared_.rtpSocket) {
    shared_.errors.push(kivo::generic_error::subcomponent_failure, kivo::generic_error::domain(), KIVO_HERE,
                        kivo::string("RTP socket failure."));
    return;
  }
  {
    kivo::critical_section_lock m(media.lock);
    kivo::critical_section_lock c(shared_.ctrl.lock);
    shared_.ctrl.state = Initializing;
  }
  rtpSocketStateChanged();
  rtcpSocketStateChanged();
}

Network::~Network() {
  // No datagram arrives once both sockets are gone.
  shared_.rtpSocket.reset();
  shared_.rtcpSocket.reset();
  rtcpTimer_.cancel_all();
  ice_.notification.reset();
  ice_.ring.clear();
  ThreadSafeSharedQueue<IncomingPacket>::detach(*rtcpQueue_);
  ThreadSafeSharedQueue<bool>::detach(*keyFrameQueue_);
  zrtp_.reset();
  dtls_.reset();
  stateNotifier_.reset();
  kivo::random::uniform::generator::release_thread_instance();
}

int32_t Network::state() {
  kivo::critical_section_lock c(shared_.ctrl.lock);
  return shared_.ctrl.state;
}

// ---- state

void Network::setState(int32_t next) {
  NetworkShared::Ctrl& ctrl = shared_.ctrl;
  const int32_t old = ctrl.state;
  ctrl.state = next;
  if (old == Started) {
    shared_.media->srPacketCount = 0;
    shared_.media->srOctetCount = 0;
    sender_.resetEvent();
    receiver_.reset();
    ctrl.observedRtcpSource.reset();
  }
  if (auto r = kivo::incident::report::debug(KIVO_HERE, shared_.logSource); r.entry) {
    r.append_message("Rtp::Private::Network::setState");
    r.add_field("Current State", stateText(old));
    r.add_field("Next State", stateText(next));
  }
  if (old != next) stateNotifier_.post();
}

void Network::setStateLocked(int32_t next) {
  kivo::critical_section_lock m(shared_.media->lock);
  kivo::critical_section_lock c(shared_.ctrl.lock);
  setState(next);
}

void Network::stop() {
  kivo::critical_section_lock m(shared_.media->lock);
  kivo::critical_section_lock c(shared_.ctrl.lock);
  if (shared_.ctrl.state == Started) setState(Ready);
}

void Network::fail(kivo::string_ref text, const kivo::location& at) {
  kivo::error_stack rtpErrors, rtcpErrors;
  address rtpPath[2], rtcpPath[2];
  UdpSocket::Channel channel;
  if (shared_.rtpSocket) {
    shared_.rtpSocket->errors(rtpErrors);
    shared_.rtpSocket->selectedPath(rtpPath[0], rtpPath[1], channel);
  }
  if (shared_.rtcpSocket) {
    shared_.rtcpSocket->errors(rtcpErrors);
    shared_.rtcpSocket->selectedPath(rtcpPath[0], rtcpPath[1], channel);
  }
  kivo::critical_section_lock m(shared_.media->lock);
  kivo::critical_section_lock c(shared_.ctrl.lock);
  if (shared_.ctrl.state == Error) return;
  shared_.errors.push(kivo::generic_error::subcomponent_failure, kivo::generic_error::domain(), at, kivo::string(text));
  const auto& socketDomain = kivo::network::socket_error::domain();
  const int32_t unreachable = kivo::network::socket_error::network_unreachable;
  if (rtpErrors.contains(socketDomain, unreachable)) {
    shared_.errors.append(rtpErrors);
    shared_.failureAddresses[0] = rtpPath[0];
    shared_.failureAddresses[1] = rtpPath[1];
  } else if (rtcpErrors.contains(socketDomain, unreachable)) {
    shared_.errors.append(rtcpErrors);
    shared_.failureAddresses[0] = rtcpPath[0];
    shared_.failureAddresses[1] = rtcpPath[1];
  } else {
    shared_.errors.append(rtpErrors.empty() ? rtcpErrors : rtpErrors);
  }
  setState(Error);
}

void Network::failWithErrors(const kivo::error_stack& errors) {
  kivo::critical_section_lock m(shared_.media->lock);
  kivo::critical_section_lock c(shared_.ctrl.lock);
  if (shared_.ctrl.state == Error) return;
  shared_.errors = errors;
  setState(Error);
}

// ---- socket bring-up

void Network::rtpSocketStateChanged() { socketStateChanged(true); }
void Network::rtcpSocketStateChanged() { socketStateChanged(false); }

void Network::socketStateChanged(bool rtp) {
  UdpSocket* own = rtp ? shared_.rtpSocket.get() : shared_.rtcpSocket.get();
  UdpSocket* other = rtp ? shared_.rtcpSocket.get() : shared_.rtpSocket.get();
  if (!own) return;
  own->setStateChangedMessage(
      kivo::make_fun_message(KIVO_HERE, rtp ? &Network::rtpSocketStateChanged : &Network::rtcpSocketStateChanged, this));
  const int32_t s = state();
  const int32_t mine = own->state();
  // The text names the socket that failed, whichever handler reports it.
  const char* text = rtp ? "RTP socket failure." : "RTCP socket failure.";
  if (s == Initializing && mine == UdpSocket::State::Ready) {
    const Settings::NatTraversal_& nat = shared_.session->natTraversal();
    own->resetAndGatherCandidates(
        nat.Mode, nat.Mode != 0 ? netServerRecord(nat) : kivo::auto_ptr<UdpSocket::Server>(),
        kivo::make_fun_message(KIVO_HERE, rtp ? &Network::rtpCandidatesGathered : &Network::rtcpCandidatesGathered,
                               this));
  } else if (s == Initializing && mine == UdpSocket::State::Error) {
    if (other && other->state() != UdpSocket::State::Initializing) fail(text, KIVO_HERE);
  } else if ((s == Ready || s == Started) && mine == UdpSocket::State::Error) {
    fail(text, KIVO_HERE);
  }
}

void Network::rtpCandidatesGathered() { candidatesGathered(true); }
void Network::rtcpCandidatesGathered() { candidatesGathered(false); }

void Network::candidatesGathered(bool rtp) {
  UdpSocket* own = rtp ? shared_.rtpSocket.get() : shared_.rtcpSocket.get();
  UdpSocket* other = rtp ? shared_.rtcpSocket.get() : shared_.rtpSocket.get();
  if (!own || !other) return;
  own->setGatheringMessage(
      kivo::make_fun_message(KIVO_HERE, rtp ? &Network::rtpCandidatesGathered : &Network::rtcpCandidatesGathered, this));
  (rtp ? shared_.rtpGathered : shared_.rtcpGathered) = true;
  if (state() != Initializing) return;
  if (other->state() > UdpSocket::State::Ready) {
    fail(rtp ? "RTCP socket failure." : "RTP socket failure.", KIVO_HERE);
  } else if (rtp ? shared_.rtcpGathered : shared_.rtpGathered) {
    shared_.rtpGathered = shared_.rtcpGathered = false;
    setStateLocked(Ready);
  }
}

// ---- start

void Network::startIfReady(const address (&local)[2], const address (&remote)[2], bool rtcpMux, int32_t dtlsMode,
                           const kivo::sdp::fingerprint& fingerprint, kivo::auto_ptr<NetworkSrtp::Keys> sdes) {
  if (state() != Ready) return;
  start(local, remote, rtcpMux, dtlsMode, fingerprint, std::move(sdes));
}

void Network::start(const address (&local)[2], const address (&remote)[2], bool rtcpMux, int32_t dtlsMode,
                    const kivo::sdp::fingerprint& fingerprint, kivo::auto_ptr<NetworkSrtp::Keys> sdes) {
  const int32_t s = state();
  if (s != Ready && s != Started) return;
  // The sockets take their own locks; the state only moves on this thread.
  UdpSocket* sockets[2] = {shared_.rtpSocket.get(), shared_.rtcpSocket.get()};
  for (int i = 0; i < 2; ++i) {
    if (!sockets[i]) continue;
    const int32_t ss = sockets[i]->state();
    if (ss == UdpSocket::State::Ready)
      sockets[i]->start(local[i], remote[i]);
    else if (ss == UdpSocket::State::Started)
      sockets[i]->update(local[i], remote[i]);
  }
  {
    kivo::critical_section_lock m(shared_.media->lock);
    kivo::critical_section_lock c(shared_.ctrl.lock);
    if (shared_.ctrl.state != Ready && shared_.ctrl.state != Started) return;
    shared_.ctrl.rtcpMux = rtcpMux ? 1 : 0;
    setState(Started);
  }

  const int32_t zrtpState = zrtp_ ? zrtp_->state() : 0;
  const Settings::Srtp_& srtp = shared_.srtp();
  bool wantDtls = false, wantZrtp = false;
  {
    SessionRecords::MediaRecord& media = *shared_.media;
    kivo::critical_section_lock m(media.lock);
    if (sdes && netRank(media.security.keyExchange) <= netRank(KeyExchange::Sdes)) {
      const uint32_t suite = sdes->suite;
      kivo::auto_ptr<NetworkSrtp> context(
          new NetworkSrtp(std::move(*sdes), srtp.IgnoreRfc7714Errata4938, media.tag));
      media.security.reset();
      media.security.state = SessionRecords::SecurityStatus::Encrypted;
      media.security.keyExchange = KeyExchange::Sdes;
      const kivo::string text =
          kivo::format("%{}, SDES", kivo::srtp::crypto_suite_name(kivo::srtp::crypto_suite(int32_t(suite))));
      media.security.cipherSuite.name = text;
      media.security.cipherSuite.description = text;
      media.srtp = std::move(context);
    }
    const int32_t rank = netRank(media.security.keyExchange);
    wantDtls = srtp.Dtls.Mode != Settings::SecurityMode::Disabled && (!media.srtp || rank < netRank(KeyExchange::Dtls));
    wantZrtp = srtp.Zrtp.Mode != Settings::SecurityMode::Disabled && (!media.srtp || rank < netRank(KeyExchange::Zrtp)) &&
               zrtpState == 0;
  }
  sdes.reset();

  // With a required exchange about to run, the first report waits for it.
  const bool dtlsRequired = wantDtls && srtp.Dtls.Mode == Settings::SecurityMode::Required;
  const bool zrtpRequired = wantZrtp && srtp.Zrtp.Mode == Settings::SecurityMode::Required;
  if (!dtlsRequired && !zrtpRequired) rtcpTick(Rr | Sdes);

  if (dtls_) {
    if (wantDtls && dtlsMode != 0) {
      if (dtls_->mode() != dtlsMode) {
        dtls_->stop();
        dtls_->start(dtlsMode, fingerprint);
        dtls_->setStateMessage(kivo::make_fun_message(KIVO_HERE, &Network::dtlsStateChanged, this));
      }
    } else if (dtls_->state() != INetworkDtlsLayer::Inactive) {
      dtls_->stop();
    }
  }
  if (zrtp_ && wantZrtp) {
    zrtp_->reset();
    zrtp_->start(false);
    const int32_t seen = zrtp_->state();
    zrtp_->setStateMessage(kivo::make_fun_message(KIVO_HERE, &Network::zrtpStateChanged, this, seen));
  }
}

// ---- key-exchange watchers

void Network::dtlsStateChanged() {
  if (!dtls_) return;
  const int32_t s = dtls_->state();
  dtls_->setStateMessage(kivo::make_fun_message(KIVO_HERE, &Network::dtlsStateChanged, this));
  const bool required = shared_.srtp().Dtls.Mode == Settings::SecurityMode::Required;
  if (s == INetworkDtlsLayer::Finished) {
    dtlsCompleted_ = true;
    if (required) rtcpTick(Rr | Sdes);
  } else if (s == INetworkDtlsLayer::Error) {
    if (required || dtlsCompleted_)
      failWithErrors(dtls_->errors());
    else
      dtls_->stop();  // the call goes on without DTLS-SRTP
  }
}

void Network::zrtpStateChanged(int32_t) {
  if (!zrtp_) return;
  const int32_t s = zrtp_->state();
  zrtp_->setStateMessage(kivo::make_fun_message(KIVO_HERE, &Network::zrtpStateChanged, this, s));
  const bool required = shared_.srtp().Zrtp.Mode == Settings::SecurityMode::Required;
  if (s == 11 || s == 14) {
    zrtpCompleted_ = true;
    if (required) rtcpTick(Rr | Sdes);
  } else if (s == 1) {
    if (required || zrtpCompleted_) {
      failWithErrors(zrtp_->errors());
    } else {
      // A reset drops the layer's watcher: watch the restarted exchange.
      zrtp_->reset();
      zrtp_->start(true);
      zrtp_->setStateMessage(
          kivo::make_fun_message(KIVO_HERE, &Network::zrtpStateChanged, this, zrtp_->state()));
    }
  }
}

// ---- reads

void Network::copyObservedAddresses(address& rtp, address& rtcp) {
  kivo::critical_section_lock c(shared_.ctrl.lock);
  rtp = shared_.ctrl.observedRtpSource;
  rtcp = shared_.ctrl.observedRtcpSource;
}

uint32_t Network::localInterfaceOf(const address& local) {
  const int32_t s = state();
  if (s != Ready && s != Started) return 0;
  for (UdpSocket* socket : {shared_.rtpSocket.get(), shared_.rtcpSocket.get()}) {
    if (!socket) continue;
    const int32_t ss = socket->state();
    if (ss != UdpSocket::State::Ready && ss != UdpSocket::State::Started) continue;
    const auto& entries = socket->entries();
    if (entries.empty()) continue;
    for (int32_t i = 0; i < entries.size(); ++i)
      if (entries[i]->localAddress == local || entries[i]->hostAddress == local) return uint32_t(i) + 1;
    return 1;
  }
  return 0;
}

void Network::rtpSocketInfo(kivo::network::ice::candidate_list& out) {
  if (shared_.rtpSocket) shared_.rtpSocket->collectCandidates(out);
}

int32_t Network::networkTypeOf(const address& local) {
  int32_t flag = 0;
  if (shared_.rtpSocket && shared_.rtpSocket->findCellularFlag(flag, local) && flag != 0)
    return Settings::NetworkType::ThreeG;
  return Settings::NetworkType::Wifi;
}

namespace {
address netFirstHostAddress(UdpSocket* socket) {
  if (!socket || socket->entries().empty()) return address();
  const UdpSocket::Entry& e = *socket->entries()[0];
  return e.hostAddress.is_unspecified() ? e.localAddress : e.hostAddress;
}
}  // namespace

address Network::defaultLocalRtpAddress() { return netFirstHostAddress(shared_.rtpSocket.get()); }
address Network::defaultLocalRtcpAddress() { return netFirstHostAddress(shared_.rtcpSocket.get()); }

StreamNatValues Network::natTraversalValues() {
  StreamNatValues v;
  if (!shared_.rtpSocket) return v;
  const UdpSocket::NatTraversalStatus s = shared_.rtpSocket->natTraversalStatus();
  v.kind = s.cellular;
  v.localAddress = s.localAddress;
  v.interfaceName = s.interfaceName;
  v.interfaceLabel = s.interfaceLabel;
  v.natDetected = s.natDetected;
  v.symmetricNatDetected = s.symmetricNatDetected;
  v.relayed = s.relayed;
  v.relayAddress = s.turnServerAddress;
  return v;
}

// ---- ICE channel

void Network::iceSubscribe(kivo::auto_ptr<kivo::message> m) {
  ice_.notification.set(std::move(m));
  if (!ice_.ring.empty()) {
    ice_.notification.post();
    return;
  }
  if (ice_.started) return;
  ice_.started = true;
  if (shared_.rtpSocket)
    shared_.rtpSocket->iceSetPacketMessage(kivo::make_fun_message(KIVO_HERE, &Network::iceRtpPacketsAvailable, this));
  if (shared_.rtcpSocket)
    shared_.rtcpSocket->iceSetPacketMessage(kivo::make_fun_message(KIVO_HERE, &Network::iceRtcpPacketsAvailable, this));
}

void Network::iceRtpPacketsAvailable() { icePacketsAvailable(true); }
void Network::iceRtcpPacketsAvailable() { icePacketsAvailable(false); }

void Network::icePacketsAvailable(bool rtp) {
  UdpSocket* socket = rtp ? shared_.rtpSocket.get() : shared_.rtcpSocket.get();
  if (!socket) return;
  socket->iceTakePackets(ice_.ring);
  socket->iceSetPacketMessage(
      kivo::make_fun_message(KIVO_HERE, rtp ? &Network::iceRtpPacketsAvailable : &Network::iceRtcpPacketsAvailable, this));
  ice_.notification.post();
}

void Network::iceTakePackets(UdpSocket::IcePacketQueue& out) {
  if (out.empty()) {
    out.swap(ice_.ring);
    return;
  }
  for (auto& p : ice_.ring) out.push_back(std::move(p));
  ice_.ring.clear();
}

void Network::iceWritePacket(kivo::auto_ptr<IcePacket> packet) {
  if (!packet) return;
  if (packet->component == 1 && shared_.rtpSocket)
    shared_.rtpSocket->iceWritePacket(std::move(packet));
  else if (packet->component == 2 && shared_.rtcpSocket)
    shared_.rtcpSocket->iceWritePacket(std::move(packet));
}

void Network::iceCancelRequest(const uint8_t (&id)[16]) {
  if (shared_.rtpSocket) shared_.rtpSocket->iceCancelRequest(id);
  if (shared_.rtcpSocket) shared_.rtcpSocket->iceCancelRequest(id);
}

void Network::iceReset() {
  ice_.ring.clear();
  ice_.notification.reset();
  ice_.started = false;
  if (shared_.rtpSocket) shared_.rtpSocket->iceReset();
  if (shared_.rtcpSocket) shared_.rtcpSocket->iceReset();
}

}  // namespace Rtp::Private

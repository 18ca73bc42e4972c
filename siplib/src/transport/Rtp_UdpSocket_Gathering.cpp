// Address gathering of the media socket: the internal table of local
// addresses, the per-entry stages (mapped address, changed address, relayed
// address), the STUN request timers, the loop-side processing of received
// STUN, the NAT keepalive and the queries on the result.
#include "RtpSettings.h"
#include "RtpText.h"
#include "Rtp_UdpSocket.h"
#include "Rtp_UdpSocketStun.h"
#include "kivo_incident.h"
#include "kivo_net_nat64_detector.h"
#include "kivo_ticker.h"

namespace Rtp::Private {

using kivo::network::address;
using namespace UdpSocketStun;

namespace {

constexpr int32_t refreshPeriodTicks = 600;  // 60 s
constexpr int32_t transmissions = 5;

bool isPrivateIpv4(uint32_t ip) {
  return (ip >> 24) == 10 || (ip >> 20) == (0xAC10 >> 4) || (ip >> 16) == 0xC0A8 || (ip >> 22) == (0x6440 >> 6);
}

}  // namespace

address UdpSocket::serverAddressFor(const address& local) const {
  if (!server_) return address();
  address a = server_->address;
  if (local.ipv4 != 0)
    a.ipv6 = kivo::network::ipv6_address();
  else
    a.ipv4 = 0;
  return a;
}

bool UdpSocket::serverMatchesFamily(const address& local) const {
  if (!server_) return false;
  const address& s = server_->address;
  return (s.ipv4 != 0 && local.ipv4 != 0) || (!s.ipv6.is_unspecified() && !local.ipv6.is_unspecified());
}

void UdpSocket::resetAndGatherCandidates(int32_t mode, kivo::auto_ptr<Server> server,
                                         kivo::auto_ptr<kivo::message> gathered) {
  logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::resetAndGatherCandidates", "Started gathering local candidate addresses.",
           {{"Mode", kivo::string(natTraversalModeText(mode))},
            {"STUN/TURN Server Address", server ? text(server->address) : text(address())}});
  releaseAllocations();
  mode_ = mode;
  server_ = std::move(server);
  entries_.clear();
  {
    kivo::critical_section_lock g(mainLock_);
    turnServer_ = server_ ? server_->address : address();
    turnServer_.host.clear();
    turnServer_.server_name.clear();
  }
  gathered_.set(std::move(gathered));
  gatheringFinished_ = false;

  if (server_ && backend_ && backend_->udpSocketState() == Bridge::IUdpSocket::State::Ready) backend_->udpSocketStart();
  const int32_t b = backend_ ? backend_->udpSocketState() : Bridge::IUdpSocket::State::Error;
  if (b == Bridge::IUdpSocket::State::Ready || b == Bridge::IUdpSocket::State::Started) {
    kivo::array<Bridge::IUdpSocket::LocalAddress> locals;
    backend_->udpSocketLocalAddresses(locals);
    if (mode != Settings::NatTraversalMode::IceWithStun && mode != Settings::NatTraversalMode::IceWithTurn &&
        locals.size() > 1)
      locals.resize(1);
    for (const auto& l : locals) {
      kivo::auto_ptr<Entry> e(new Entry);
      e->cellular = l.cellular;
      e->localAddress = l.localAddress;
      e->interfaceName = l.interfaceName;
      e->interfaceLabel = l.interfaceLabel;
      e->hostAddress = l.localAddress;
      e->permissions.transaction.message.method = stun::create_permission;
      const bool ipv6 = !e->localAddress.ipv6.is_unspecified();
      entries_.push_back(std::move(e));
      if (ipv6 && !nat64Subscription_) nat64DetectorStateChanged();
    }
  }
  if (entries_.empty()) {
    logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::resetAndGatherCandidates", "Failed to obtain any usable local address.",
             {});
    setState(State::Error, KIVO_HERE, "Failed to obtain any usable local address.");
    return;
  }
  kivo::string discovered;
  for (int32_t i = 0; i < entries_.size(); ++i) {
    if (i) discovered.append("\n");
    discovered.append(entries_[i]->text());
  }
  logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::resetAndGatherCandidates", "", {{"Discovered Local Addresses", discovered}});
  createDatagramPool();
  for (int32_t i = entries_.size(); i-- > 0;) {
    advanceState(*entries_[i], false);
    if (state() == State::Error) return;
  }
  tickSubscription_ = kivo::ticker::subscribe(KIVO_HERE, kivo::callback<void(int)>(this, &UdpSocket::tick), kivo::ticker::tick_ms);
  {
    kivo::critical_section_lock g(mainLock_);
    ticking_ = state_ != State::Error;
  }
  refreshPendingIds();
}

void UdpSocket::advanceState(Entry& e, bool timedOut) {
  const address server = serverAddressFor(e.localAddress);
  switch (e.stage) {
    case Entry::Stage::QueryingMappedAddress:
      if (e.mappedAddress[0].is_unspecified())
        logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::advanceState", "Failed to obtain mapped address from the STUN/TURN server.",
                 {{"Local Address", e.text()}, {"STUN/TURN Server Address", text(server)}});
      else
        logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::advanceState", "Got mapped address.",
                 {{"Local Address", e.text()},
                  {"Mapped Address [0]", text(e.mappedAddress[0])},
                  {"Detected NAT", kivo::string(e.natDetected() ? "Yes" : "No")}});
      break;
    case Entry::Stage::QueryingChangedAddress:
      if (e.mappedAddress[1].is_unspecified())
        logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::advanceState",
                 "Failed to obtain mapped address using the changed STUN/TURN server address.",
                 {{"Local Address", e.text()}, {"Changed STUN/TURN Server Address", text(e.changedServerAddress)}});
      else
        logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::advanceState",
                 "Got mapped address using the changed STUN/TURN server address.",
                 {{"Local Address", e.text()},
                  {"Mapped Address [1]", text(e.mappedAddress[1])},
                  {"Detected Symmetric NAT", kivo::string(e.symmetricNatDetected() ? "Yes" : "No")}});
      break;
    case Entry::Stage::AllocatingRelayedAddress:
      if (e.relayedAddress.is_unspecified())
        logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::advanceState", "Failed to allocate relayed address from the TURN server.",
                 {{"Local Address", e.text()}, {"TURN Server Address", text(server)}});
      else
        logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::advanceState", "Got relayed address.",
                 {{"Local Address", e.text()}, {"Relayed Address", text(e.relayedAddress)}});
      break;
    default: break;
  }

  using Mode = Settings::NatTraversalMode;
  using Stage = Entry::Stage;
  int32_t next = e.stage;
  const bool known = mode_ >= Mode::Disabled && mode_ <= Mode::IceWithTurn;
  if (e.stage == Stage::Finished) {
    next = Stage::Finished;
  } else if (mode_ == Mode::Disabled) {
    next = Stage::Finished;
  } else if (mode_ == Mode::Stun || mode_ == Mode::Turn || mode_ == Mode::TurnOrStun || mode_ == Mode::IceWithStun) {
    switch (e.stage) {
      case Stage::Initial: next = serverMatchesFamily(e.localAddress) ? Stage::QueryingMappedAddress : Stage::Finished; break;
      case Stage::QueryingMappedAddress:
        next = e.changedServerAddress.is_unspecified() ? Stage::Finished : Stage::QueryingChangedAddress;
        break;
      case Stage::QueryingChangedAddress:
        next = e.symmetricNatDetected() && (mode_ == Mode::Turn || mode_ == Mode::TurnOrStun) ? Stage::AllocatingRelayedAddress
                                                                                            : Stage::Finished;
        break;
      default: next = Stage::Finished; break;
    }
  } else if (mode_ == Mode::TurnAlways || mode_ == Mode::IceWithTurn) {
    switch (e.stage) {
      case Stage::Initial: next = serverMatchesFamily(e.localAddress) ? Stage::AllocatingRelayedAddress : Stage::Finished; break;
      case Stage::QueryingMappedAddress:
        next = e.changedServerAddress.is_unspecified() ? Stage::Finished : Stage::QueryingChangedAddress;
        break;
      case Stage::QueryingChangedAddress: next = Stage::Finished; break;
      default:
        if (mode_ == Mode::IceWithTurn && !timedOut)
          next = e.mappedAddress[0].is_unspecified() || e.changedServerAddress.is_unspecified()
                     ? Stage::QueryingMappedAddress
                     : Stage::QueryingChangedAddress;
        else
          next = Stage::Finished;
        break;
    }
  }
  if (!known && e.stage == Stage::Initial) {
    setState(State::Error, KIVO_HERE, "Unknown NAT traversal mode.");
    return;
  }
  if (next == e.stage && next != Stage::Finished) return;
  const bool wasFinished = e.stage == Stage::Finished;
  e.stage = next;
  switch (next) {
    case Stage::QueryingMappedAddress:
      startBinding(e.transaction);
      logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::advanceState", "Querying the STUN/TURN server for mapped address.",
               {{"Local Address", e.text()}, {"STUN/TURN Server Address", text(server)}});
      break;
    case Stage::QueryingChangedAddress:
      startBinding(e.transaction);
      logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::advanceState",
               "Querying the STUN/TURN server for mapped address using the changed address.",
               {{"Local Address", e.text()}, {"Changed STUN/TURN Server Address", text(e.changedServerAddress)}});
      break;
    case Stage::AllocatingRelayedAddress:
      startAllocate(e.transaction);
      logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::advanceState", "Allocating relayed address on the TURN server.",
               {{"Local Address", e.text()}, {"TURN Server Address", text(server)}});
      break;
    case Stage::Finished:
      if (wasFinished) break;
      startRefresh(e);
      e.transaction.refreshCountdown = e.transaction.refreshPeriod;
      finishGatheringIfPossible();
      break;
    default: break;
  }
}

void UdpSocket::finishGatheringIfPossible() {
  for (const auto& e : entries_)
    if (e->stage != Entry::Stage::Finished) return;
  if (nat64Subscription_ && nat64State_ != 2) return;
  if (entries_.empty()) return;
  if (server_) applySymmetricNatSubstitution();
  logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::finishGatheringIfPossible", "Finished the address gathering process.", {});
  gatheringFinished_ = true;
  gathered_.post();
}

void UdpSocket::applySymmetricNatSubstitution() {
  bool ipv4Done = false, ipv6Done = false;
  const auto& sub = server_->symmetricNat;
  for (auto& e : entries_) {
    if (ipv4Done && ipv6Done) break;
    if (!e->symmetricNatDetected()) continue;
    if (!ipv4Done && sub.substituteIPv4 != 0 && e->localAddress.ipv4 != 0 && !isPrivateIpv4(e->localAddress.ipv4)) {
      e->hostAddress.ipv4 = sub.substituteIPv4;
      ipv4Done = true;
    }
    const kivo::network::ipv6_address& l6 = e->localAddress.ipv6;
    if (!ipv6Done && !sub.substituteIPv6.is_unspecified() && !l6.is_unspecified() && (l6.groups[0] & 0xFE00) != 0xFC00) {
      e->hostAddress.ipv6 = sub.substituteIPv6;
      ipv6Done = true;
    }
  }
}

// ---- transactions

void UdpSocket::startRequest(Transaction& t, int32_t method) {
  t.currentInterval = t.initialInterval;
  t.transmissionsLeft = transmissions;
  t.countdown = 1;
  t.message.message_class = stun::request;
  t.message.method = method;
  t.message.transaction_id = stun::transaction_id();
  t.message.transaction_id.generate();
  t.message.attributes.clear();
}

void UdpSocket::startBinding(Transaction& t) {
  startRequest(t, stun::binding);
  encode(t);
}

void UdpSocket::restart(Transaction& t) {
  t.currentInterval = t.initialInterval;
  t.transmissionsLeft = transmissions;
  t.countdown = 1;
  t.message.transaction_id = stun::transaction_id();
  t.message.transaction_id.generate();
  encode(t);
}

void UdpSocket::encode(Transaction& t) {
  stun::message& m = t.message;
  t.encoded.clear();
  const kivo::string& user = server_ ? server_->userName : kivo::string();
  const kivo::string& password = server_ ? server_->password : kivo::string();
  if (server_ && !server_->userAgent.empty()) setText(m.attributes, stun::attribute::software, server_->userAgent);
  const bool turnMethod = m.method == stun::allocate || m.method == stun::refresh || m.method == stun::create_permission ||
                          m.method == stun::channel_bind;
  if (m.method == stun::binding && m.message_class == stun::request && !user.empty() && !password.empty()) {
    setText(m.attributes, stun::attribute::username, user);
    stun::encode_short_term(m, t.encoded, password, true);
  } else if (turnMethod && !user.empty() && !password.empty() && !t.realm.empty() && !t.nonce.empty()) {
    setText(m.attributes, stun::attribute::username, user);
    setText(m.attributes, stun::attribute::realm, t.realm);
    setText(m.attributes, stun::attribute::nonce, t.nonce);
    stun::encode_long_term(m, t.encoded, t.realm, user, password, true);
  } else {
    stun::encode_plain(m, t.encoded, true);
  }
}

void UdpSocket::startRefresh(Entry& e) {
  Transaction& t = e.transaction;
  t.refreshPeriod = refreshPeriodTicks;
  if (!e.relayedAddress.is_unspecified()) {
    startRequest(t, stun::refresh);
    encode(t);
  } else if (!e.mappedAddress[0].is_unspecified() && !e.symmetricNatDetected()) {
    startBinding(t);
  } else {
    t.refreshPeriod = 0;
  }
}

bool UdpSocket::transmit(Entry& e, Transaction& t, const address& to) {
  bool timedOut = t.transmissionsLeft == 0;
  if (!timedOut) {
    const bool started = backend_ && backend_->udpSocketState() == Bridge::IUdpSocket::State::Started;
    logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::tick",
             started ? "Sending STUN packet." : "Failed to send STUN packet due to a socket error.",
             {{"Local Address", e.text()}, {"Remote Address", text(to)}, {"STUN Message", t.message.to_text()}});
    // Without a started backend nothing goes out, but the transmission counts.
    if (started) expectAnswer(t.message.transaction_id);
    if (started &&
        backend_->outgoingUdpDataSinkWrite(e.localAddress, to, t.encoded.data(), uint32_t(t.encoded.size())) != 0)
      timedOut = true;
  }
  if (!timedOut) {
    --t.transmissionsLeft;
    t.countdown = t.currentInterval;
    t.currentInterval = t.currentInterval * 2 < t.maximumInterval ? t.currentInterval * 2 : t.maximumInterval;
    return false;
  }
  logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::tick", "STUN request timed out.",
           {{"Local Address", e.text()}, {"Remote Address", text(to)}, {"STUN Message", t.message.to_text()}});
  return true;
}

void UdpSocket::mainTransactionTimer(Entry& e, int elapsed) {
  Transaction& t = e.transaction;
  auto take = [&](int32_t& v) { v -= elapsed < v ? elapsed : v; };
  if (e.stage == Entry::Stage::Finished && t.refreshPeriod > 0 && t.refreshCountdown > 0) {
    take(t.refreshCountdown);
    if (t.refreshCountdown == 0) startRefresh(e);
  }
  const bool running = (e.stage >= Entry::Stage::QueryingMappedAddress && e.stage <= Entry::Stage::AllocatingRelayedAddress) ||
                       (e.stage == Entry::Stage::Finished && t.refreshPeriod > 0 && t.refreshCountdown == 0);
  if (!running) {
    take(t.countdown);
    return;
  }
  take(t.countdown);
  if (t.countdown != 0) return;
  const address to = e.stage == Entry::Stage::QueryingChangedAddress ? nat64Synthesize(e.localAddress, e.changedServerAddress)
                                                                     : serverAddressFor(e.localAddress);
  if (!transmit(e, t, to)) return;
  if (e.stage == Entry::Stage::Finished)
    t.refreshCountdown = t.refreshPeriod;
  else
    advanceState(e, true);
}

// ---- received STUN (loop thread)

bool UdpSocket::readMappedAddress(const stun::message& m, address& out) {
  return findAddress(m, stun::attribute::xor_mapped_address, true, out) ||
         findAddress(m, stun::attribute::xor_mapped_address_obsolete, true, out) ||
         findAddress(m, stun::attribute::mapped_address, false, out);
}

void UdpSocket::processIncomingPacket(Entry& e, Datagram& d) {
  ++incomingStunCount_;
  if (incomingStunCount_ % 500 == 0 || incomingStunCount_ % 500 == 50)
    logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::processIncomingPacket",
             kivo::format("Incoming packet logging window just %{}.", incomingStunCount_ % 500 == 0 ? "opened" : "closed"),
             {});
  const bool window = incomingWindow();
  stun::message m;
  kivo::array<uint8_t> integrityInput;
  if (!stun::decode(m, integrityInput, d.payload.data(), d.payload.size())) {
    if (window)
      logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::processIncomingPacket", "Received ill-formed STUN packet; ignoring.",
               {{"Local Address", e.text()}, {"Remote Address", text(d.remoteAddress)}, {"Data", hex(d.payload)}});
    return;
  }
  if (window)
    logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::processIncomingPacket", "Received STUN packet.",
             {{"Local Address", e.text()}, {"Remote Address", text(d.remoteAddress)}, {"STUN Message", m.to_text()}});

  // A response matches one of our requests only when it is an answer, to a
  // request still running, from the address the request went to.
  const bool answer = m.message_class == stun::success || m.message_class == stun::error;
  Transaction& t = e.transaction;
  const bool mainRunning = (e.stage >= Entry::Stage::QueryingMappedAddress && e.stage <= Entry::Stage::AllocatingRelayedAddress) ||
                           (e.stage == Entry::Stage::Finished && t.refreshPeriod > 0 && t.refreshCountdown == 0);
  const address mainTo = e.stage == Entry::Stage::QueryingChangedAddress ? nat64Synthesize(e.localAddress, e.changedServerAddress)
                                                                         : serverAddressFor(e.localAddress);
  Transaction& p = e.permissions.transaction;
  const bool permissionRunning = p.refreshPeriod > 0 && p.refreshCountdown == 0;
  Transaction* matched = nullptr;
  if (answer && mainRunning && m.method == t.message.method && m.transaction_id == t.message.transaction_id &&
      sameEndpoint(d.remoteAddress, mainTo))
    matched = &t;
  else if (answer && permissionRunning && m.method == p.message.method && m.transaction_id == p.message.transaction_id &&
           sameEndpoint(d.remoteAddress, serverAddressFor(e.localAddress)))
    matched = &p;
  if (!matched) {
    iceReceivePacket(e, m, integrityInput, d);
    return;
  }
  if (!checkResponse(e, d, *matched, m, integrityInput)) return;
  if (m.message_class == stun::error && authenticate(e, d, *matched, m)) return;
  if (matched == &p) {
    processCreatePermissionResponse(e, d, m);
    return;
  }
  switch (e.stage) {
    case Entry::Stage::QueryingMappedAddress: processMappedAddressResponse(e, m); break;
    case Entry::Stage::QueryingChangedAddress: {
      address mapped;
      if (m.message_class == stun::success && readMappedAddress(m, mapped) && !mapped.is_unspecified() && mapped.port != 0)
        e.mappedAddress[1] = mapped;
      advanceState(e, false);
      break;
    }
    case Entry::Stage::AllocatingRelayedAddress: {
      address relayed;
      if (m.message_class == stun::success && findAddress(m, stun::attribute::xor_relayed_address, true, relayed) &&
          !relayed.is_unspecified() && relayed.port != 0)
        e.relayedAddress = relayed;
      processMappedAddressResponse(e, m);
      break;
    }
    case Entry::Stage::Finished: processRefreshResponse(e, d, m); break;
    default: break;
  }
}

void UdpSocket::processMappedAddressResponse(Entry& e, const stun::message& m) {
  address mapped;
  if (m.message_class == stun::success && readMappedAddress(m, mapped) && !mapped.is_unspecified() && mapped.port != 0)
    e.mappedAddress[0] = mapped;
  if (m.message_class == stun::success && e.natDetected() && server_ && !server_->symmetricNat.ignore) {
    address changed;
    if (findAddress(m, stun::attribute::changed_address, false, changed) && !changed.is_unspecified() && changed.port != 0 &&
        !sameEndpoint(changed, server_->address))
      e.changedServerAddress = changed;
  }
  advanceState(e, false);
}

// ---- queries

void UdpSocket::collectCandidates(kivo::network::ice::candidate_list& out) {
  namespace ice = kivo::network::ice;
  for (int32_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = *entries_[i];
    const uint32_t l = 0xFFFFu - uint32_t(i);
    auto priority = [&](uint32_t type) { return (type << 24) + (l << 8) + uint32_t(256 - component_); };
    ice::counted<ice::candidate> host = ice::make_candidate();
    host->component = component_;
    host->address = e.hostAddress;
    host->type = ice::candidate_type::host;
    host->priority = priority(126);
    host->peer_reflexive_priority = priority(100);
    host->foundation = host->compute_foundation();
    out.push_back(host);
    if (!server_) continue;
    if (e.natDetected() && !e.symmetricNatDetected() && mode_ != Settings::NatTraversalMode::Turn) {
      ice::counted<ice::candidate> c = ice::make_candidate();
      c->component = component_;
      c->address = e.mappedAddress[0];
      c->type = ice::candidate_type::server_reflexive;
      c->priority = priority(100);
      c->peer_reflexive_priority = priority(100);
      c->turn_server_address = serverAddressFor(c->address);
      c->base = host;
      c->related_address = host->address;
      c->foundation = c->compute_foundation();
      out.push_back(c);
    }
    if (!e.relayedAddress.is_unspecified()) {
      ice::counted<ice::candidate> c = ice::make_candidate();
      c->component = component_;
      c->address = e.relayedAddress;
      c->type = ice::candidate_type::relayed;
      c->priority = priority(0);
      c->peer_reflexive_priority = priority(0);
      c->turn_server_address = serverAddressFor(c->address);
      c->related_address = e.mappedAddress[0];
      c->foundation = c->compute_foundation();
      out.push_back(c);
    }
  }
}

UdpSocket::NatTraversalStatus UdpSocket::natTraversalStatus() {
  NatTraversalStatus s;
  address local, remote;
  Channel channel;
  selectedPath(local, remote, channel);
  for (int32_t i = entries_.size(); i-- > 0;) {
    const Entry& e = *entries_[i];
    if (e.localAddress != local && e.mappedAddress[0] != local) continue;
    s.cellular = e.cellular;
    s.localAddress = e.localAddress;
    s.interfaceName = e.interfaceName;
    s.interfaceLabel = e.interfaceLabel;
    s.natDetected = e.natDetected();
    s.symmetricNatDetected = e.symmetricNatDetected();
    s.relayed = server_ && remote.port == server_->address.port && kivo::network::same_ip(remote, server_->address);
    if (s.relayed) s.turnServerAddress = serverAddressFor(e.localAddress);
    break;
  }
  return s;
}

bool UdpSocket::findCellularFlag(int32_t& flag, const address& a) {
  const int32_t s = state();
  if (s != State::Ready && s != State::Started) return false;
  for (int32_t i = entries_.size(); i-- > 0;) {
    const Entry& e = *entries_[i];
    if (sameEndpoint(e.localAddress, a) || sameEndpoint(e.mappedAddress[0], a) || sameEndpoint(e.mappedAddress[1], a)) {
      flag = e.cellular;
      return true;
    }
  }
  for (int32_t i = entries_.size(); i-- > 0;) {
    const Entry& e = *entries_[i];
    if (kivo::network::same_ip(e.localAddress, a) || kivo::network::same_ip(e.mappedAddress[0], a) ||
        kivo::network::same_ip(e.relayedAddress, a)) {
      flag = e.cellular;
      return true;
    }
  }
  if (entries_.empty()) return false;
  flag = entries_[0]->cellular;
  return true;
}

}  // namespace Rtp::Private

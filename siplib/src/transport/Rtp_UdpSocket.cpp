// The media socket: construction, state, the media path in both directions,
// the queues between the backend's thread and the loop thread, the tick and
// NAT64. Gathering, TURN and the ICE transport are in the files beside it.
#include "Rtp_UdpSocket.h"

#include <cstring>
#include <utility>

#include "Rtp_UdpSocketStun.h"
#include "Rtp_UdpSocket_LowLatencyBackend.h"
#include "kivo_incident.h"
#include "kivo_net_nat64_detector.h"
#include "kivo_ticker.h"

namespace Rtp::Private {

using kivo::network::address;
using namespace UdpSocketStun;

namespace {

constexpr int32_t poolDatagrams = 16;
constexpr int32_t datagramCapacity = 2048 + 64;  // a received datagram, or a Data indication made of one
constexpr int64_t bindingRequestSpacingMs = 70;
constexpr int32_t bindingRequestSpareDatagrams = 8;
constexpr char primingText[] = "Vantrel just in case priming packet.";

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

bool findValue(const StunView& v, uint16_t type, const uint8_t*& value, uint32_t& length) {
  const stun::attribute_position p = stun::find_attribute(v.area, type);
  if (p.offset >= v.area.size()) return false;
  value = v.area.begin() + p.value_offset();
  length = uint32_t(p.length);
  return true;
}

bool isBindingRequest(const uint8_t* data, uint32_t size) {
  return size >= 2 && be16(data) == 0x0001;
}

}  // namespace

// ---- rings

void UdpSocket::Ring::push(Datagram* d) {
  if (count() >= items.size()) {
    kivo::array<Datagram*> grown;
    grown.resize(items.size() < poolDatagrams ? poolDatagrams : items.size() * 2);
    const int32_t n = count();
    for (int32_t i = 0; i < n; ++i) grown[i] = items[int32_t((read + uint32_t(i)) % uint32_t(items.size()))];
    items.swap(grown);
    read = 0;
    write = uint32_t(n);
  }
  items[int32_t(write % uint32_t(items.size()))] = d;
  ++write;
}

UdpSocket::Datagram* UdpSocket::Ring::pop() {
  if (empty()) return nullptr;
  Datagram* d = items[int32_t(read % uint32_t(items.size()))];
  ++read;
  return d;
}

void UdpSocket::Ring::swap(Ring& o) noexcept {
  items.swap(o.items);
  std::swap(read, o.read);
  std::swap(write, o.write);
}

void UdpSocket::Ring::clearAndDelete() {
  while (Datagram* d = pop()) delete d;
  read = write = 0;
}

// ---- texts and entries

const char* UdpSocket::stateText(int32_t state) noexcept { return Bridge::IUdpSocket::stateText(state); }

bool UdpSocket::Entry::natDetected() const noexcept {
  return !mappedAddress[0].is_unspecified() && mappedAddress[0] != localAddress;
}

bool UdpSocket::Entry::symmetricNatDetected() const noexcept {
  return natDetected() && !mappedAddress[1].is_unspecified() && mappedAddress[1] != mappedAddress[0];
}

kivo::string UdpSocket::Entry::text() const { return kivo::format("%{}[%{}@%{}]", interfaceLabel, localAddress, interfaceName); }

void UdpSocket::logEvent(const kivo::location& at, kivo::string_ref method, kivo::string_ref text,
                         std::initializer_list<std::pair<const char*, kivo::string>> fields) {
  if (auto r = kivo::incident::report::debug(at, logTag_); r.entry) {
    r.append_message(method);
    r.add_field("State", stateText(state_));
    if (!text.empty()) {
      r.append_message("\n");
      r.append_message(text);
    }
    for (const auto& f : fields) r.add_field(f.first, f.second);
  }
}

void UdpSocket::logAnswer(const kivo::location& at, kivo::string_ref method, kivo::string_ref text, const Entry& e,
                          const Datagram& d, const stun::message& m,
                          std::initializer_list<std::pair<const char*, kivo::string>> extra) {
  if (auto r = kivo::incident::report::debug(at, logTag_); r.entry) {
    r.append_message(method);
    r.add_field("State", stateText(state_));
    r.append_message("\n");
    r.append_message(text);
    r.add_field("Local Address", e.text());
    r.add_field("Remote Address", d.remoteAddress);
    r.add_field("STUN Message", m.to_text());
    r.add_field("Data", hex(d.payload));
    for (const auto& f : extra) r.add_field(f.first, f.second);
  }
}

bool UdpSocket::incomingWindow() { return incomingStunCount_ % 500 < 50; }
bool UdpSocket::outgoingWindow() { return outgoingIceCount_ % 500 < 50; }

// ---- construction

UdpSocket::UdpSocket(SharedContext& owner, int32_t kind, const HintAddresses& hints,
                     const kivo::array<kivo::network::interface_description>& interfaces, uint16_t port,
                     Bridge::IIncomingUdpDataSink* sink, int* result, kivo::string_ref ownerLogTag)
    : owner_(&owner), sink_(sink), kind_(kind), component_(kind == 2 || kind == 4 ? 2 : 1) {
  kivo::append_formatted(logTag_, "%{}RtpUdpSocket[%{X}]", ownerLogTag, uint64_t(uintptr_t(this)));
  ticker_ = kivo::ticker::acquire();
  lastAcceptedBinding_.start();
  hintRemote_ = hints.SignallingChannel;

  int ignored = 0;
  int* res = result ? result : &ignored;
  *res = 0;
  if (owner.useBridgeSocket) {
    if (owner.bridgeSocketFactory)
      backend_ = owner.bridgeSocketFactory(kind, owner.bridgeContext, hints, port, this, res);
    if (!backend_ && *res == 0) *res = 1;
  } else if (owner.lowLatency) {
    backend_.reset(new LowLatencyBackend(*owner.lowLatency, kind, interfaces, port, this, res, logTag_));
  } else {
    *res = 1;
  }
  if (*res != 0) backend_.reset();
  if (backend_) {
    backendStateChanged();
  } else {
    state_ = State::Error;
    errors_.push(kivo::generic_error::subcomponent_failure, kivo::generic_error::domain(), KIVO_HERE,
                 kivo::string("No datagram backend could be created."));
  }
}

UdpSocket::~UdpSocket() {
  releaseAllocations();
  kivo::auto_ptr<Bridge::IUdpSocket> backend;
  {
    kivo::critical_section_lock g(mainLock_);
    backend = std::move(backend_);
    ticking_ = false;
  }
  // Waits for a delivery in progress on the backend's thread.
  backend.reset();
  tickSubscription_ = kivo::handle2();
  nat64Subscription_.reset();
  entries_.clear();
  processing_.clearAndDelete();
  received_.clearAndDelete();
  free_.clearAndDelete();
  stateChanged_.reset();
  gathered_.reset();
  iceMessage_.reset();
  iceQueue_.clear();
  kivo::ticker::release(ticker_);
}

int32_t UdpSocket::state() {
  kivo::critical_section_lock g(mainLock_);
  return state_;
}

void UdpSocket::setStateChangedMessage(kivo::auto_ptr<kivo::message> m) { stateChanged_.set(std::move(m)); }
void UdpSocket::setGatheringMessage(kivo::auto_ptr<kivo::message> m) { gathered_.set(std::move(m)); }

void UdpSocket::errors(kivo::error_stack& out) {
  kivo::critical_section_lock g(mainLock_);
  out.append(errors_);
}

void UdpSocket::selectedPath(address& local, address& remote, Channel& channel) {
  kivo::critical_section_lock g(mainLock_);
  local = selectedLocal_;
  remote = selectedRemote_;
  channel = selectedChannel_;
}

void UdpSocket::dropCounts(uint32_t& bindingRequests, uint32_t& noBuffer) {
  kivo::critical_section_lock g(mainLock_);
  bindingRequests = droppedBindingRequests_;
  noBuffer = droppedNoBuffer_;
}

// ---- state

void UdpSocket::backendStateChanged() {
  if (!backend_) return;
  backend_->setUdpSocketStateMessage(kivo::make_fun_message(KIVO_HERE, &UdpSocket::backendStateChanged, this));
  const int32_t b = backend_->udpSocketState();
  const int32_t s = state();
  switch (b) {
    case Bridge::IUdpSocket::State::Initializing:
      if (s != State::Initializing) setState(State::Error, KIVO_HERE, "The backend went back to initializing.");
      break;
    case Bridge::IUdpSocket::State::Ready:
      if (s == State::Initializing)
        setState(State::Ready, KIVO_HERE, "");
      else
        setState(State::Error, KIVO_HERE, "The backend reported Ready out of turn.");
      break;
    case Bridge::IUdpSocket::State::Started:
      if (s == State::Initializing || s == State::Error)
        setState(State::Error, KIVO_HERE, "The backend started before the socket was ready.");
      break;
    case Bridge::IUdpSocket::State::Error: setState(State::Error, KIVO_HERE, "The backend failed."); break;
    default: break;
  }
}

void UdpSocket::setState(int32_t next, const kivo::location& at, kivo::string_ref reason) {
  if (next == state()) return;
  if (auto r = kivo::incident::report::debug(at, logTag_); r.entry) {
    r.append_message("Rtp::Private::UdpSocket::setState");
    r.add_field("Current State", stateText(state_));
    r.add_field("Next State", stateText(next));
  }
  kivo::handle2 subscription;
  kivo::auto_ptr<Bridge::IUdpSocket> backend;
  {
    kivo::critical_section_lock g(mainLock_);
    state_ = next;
    if (next == State::Error) {
      subscription = std::move(tickSubscription_);
      ticking_ = false;
      backend = std::move(backend_);
      errors_.push(kivo::generic_error::subcomponent_failure, kivo::generic_error::domain(), at, kivo::string(reason));
    }
  }
  subscription = kivo::handle2();
  backend.reset();
  stateChanged_.post();
}

// ---- media path

void UdpSocket::start(const address& local, const address& remote) {
  logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::start", "", {{"Local Address", text(local)}, {"Remote Address", text(remote)}});
  if (state() == State::Ready) {
    setState(State::Started, KIVO_HERE, "");
    update(local, remote);
    const int32_t b = backend_ ? backend_->udpSocketState() : Bridge::IUdpSocket::State::Error;
    if (b == Bridge::IUdpSocket::State::Ready) {
      backend_->resetUdpSocketStateMessage();
      backend_->udpSocketStart();
      backendStateChanged();
    } else if (b != Bridge::IUdpSocket::State::Started) {
      setState(State::Error, KIVO_HERE, "The backend could not be started.");
    }
  } else {
    setState(State::Error, KIVO_HERE, "Started outside the Ready state.");
  }

  // Some middleboxes open their path only after traffic towards the
  // signalling peer: prime it when media goes elsewhere.
  address from, to;
  {
    kivo::critical_section_lock g(mainLock_);
    if (state_ != State::Started || !backend_) return;
    if (hintRemote_.ipv4 == 0 && hintRemote_.ipv6.is_unspecified()) return;
    if (kivo::network::same_ip(hintRemote_, selectedRemote_)) return;
    from = selectedLocal_;
    to = hintRemote_;
    to.host.clear();
    to.server_name.clear();
    to.port = selectedRemote_.port;
  }
  to = nat64Synthesize(from, to);
  for (int i = 0; i < 3; ++i)
    backend_->outgoingUdpDataSinkWrite(from, to, reinterpret_cast<const uint8_t*>(primingText), sizeof primingText - 1);
}

void UdpSocket::update(const address& local, const address& remote) {
  logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::update", "", {{"Local Address", text(local)}, {"Remote Address", text(remote)}});
  for (int32_t i = entries_.size(); i-- > 0;) {
    Entry& e = *entries_[i];
    const bool direct = local == e.hostAddress || (!e.mappedAddress[0].is_unspecified() && local == e.mappedAddress[0]);
    const bool relayed = !direct && !e.relayedAddress.is_unspecified() && local == e.relayedAddress;
    if (!direct && !relayed) continue;
    if (direct) {
      {
        kivo::critical_section_lock g(mainLock_);
        selectedLocal_ = e.localAddress;
        selectedRemote_ = remote;
        selectedChannel_ = Channel();
      }
      logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::update", "Selected Internal Addresses:",
               {{"Local Address", text(e.localAddress)}, {"Remote Address", text(remote)}});
      return;
    }
    const Channel c = selectChannel(remote);
    e.channel = c;
    if (e.stage == Entry::Stage::Finished) {
      // A Refresh at the next tick, followed on success by the ChannelBind.
      startRefresh(e);
      e.transaction.refreshCountdown = 0;
    }
    const address server = serverAddressFor(e.localAddress);
    {
      kivo::critical_section_lock g(mainLock_);
      selectedLocal_ = e.localAddress;
      selectedRemote_ = server;
      selectedChannel_ = c;
    }
    logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::update", "Selected Internal Addresses:",
             {{"Local Address", text(e.localAddress)},
              {"Remote Address", kivo::format("%{} (TURN Server)", server)},
              {"Channel Id", kivo::format("%{}", int64_t(c.number))},
              {"Channel Address", text(c.peerAddress)}});
    refreshPendingIds();
    return;
  }
  logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::update",
           "The specified local address didn't\nmatch any entry in the internal table.",
           {{"Local Address", text(local)}, {"Remote Address", text(remote)}});
}

void UdpSocket::sendData(const uint8_t* data, uint32_t size) {
  kivo::critical_section_lock g(mainLock_);
  if (state_ != State::Started || !backend_ || backend_->udpSocketState() != Bridge::IUdpSocket::State::Started) return;
  // The common case needs no copy of the destination.
  const bool synthesize = !selectedLocal_.ipv6.is_unspecified() && selectedRemote_.ipv4 != 0 &&
                          selectedRemote_.ipv6.is_unspecified();
  address synthesized;
  if (synthesize) synthesized = nat64Synthesize(selectedLocal_, selectedRemote_);
  const address& to = synthesize ? synthesized : selectedRemote_;
  if (selectedChannel_.number != 0) {
    if (size > 0xFFFF) return;  // the length field has 16 bits
    channelData_.resize(int32_t(size) + 4);
    uint8_t* p = channelData_.data();
    p[0] = uint8_t(selectedChannel_.number >> 8);
    p[1] = uint8_t(selectedChannel_.number);
    p[2] = uint8_t(size >> 8);
    p[3] = uint8_t(size);
    if (size) std::memcpy(p + 4, data, size);
    backend_->outgoingUdpDataSinkWrite(selectedLocal_, to, p, size + 4);
  } else {
    backend_->outgoingUdpDataSinkWrite(selectedLocal_, to, data, size);
  }
}

address UdpSocket::nat64Synthesize(const address& local, const address& to) {
  if (local.ipv6.is_unspecified() || to.ipv4 == 0 || !to.ipv6.is_unspecified()) return to;
  kivo::network::nat64_prefix prefix;
  {
    kivo::critical_section_lock g(nat64Lock_);
    for (int i = 0; i < 8; ++i) prefix.groups[i] = nat64Prefix_[i];
    prefix.length = nat64PrefixLength_;
  }
  address out = to;
  out.ipv6 = prefix.synthesize(to.ipv4);
  out.ipv4 = 0;
  return out;
}

void UdpSocket::nat64DetectorStateChanged() {
  kivo::network::nat64_detector* detector = owner_->nat64;
  if (!detector) return;
  nat64Subscription_ =
      detector->subscribe(kivo::make_fun_message(KIVO_HERE, &UdpSocket::nat64DetectorStateChanged, this));
  nat64State_ = detector->state();
  logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::nat64DetectorStateChanged", "",
           {{"NAT64 Detector State", kivo::string(kivo::network::nat64_state_name(nat64State_))}});
  if (nat64State_ == 0) {
    detector->start();
  } else if (nat64State_ == 2) {
    {
      kivo::critical_section_lock g(nat64Lock_);
      for (int i = 0; i < 8; ++i) nat64Prefix_[i] = detector->rule().groups[i];
      nat64PrefixLength_ = detector->rule().length;
    }
    if (!gatheringFinished_) finishGatheringIfPossible();
  }
}

// ---- receive path (the backend's thread)

bool UdpSocket::awaitedLocked(const uint8_t* id) const {
  for (const auto& t : pendingIds_)
    if (std::memcmp(t.bytes, id, 16) == 0) return true;
  return false;
}

bool UdpSocket::queueStun(const address& local, const address& remote, const uint8_t* data, uint32_t size,
                          bool bindingRequest) {
  if (bindingRequest) {
    // Peers' checks may not starve the answers to our own requests.
    if (lastAcceptedBinding_.elapsed_ms64() < bindingRequestSpacingMs || free_.count() < bindingRequestSpareDatagrams) {
      ++droppedBindingRequests_;
      return false;
    }
    lastAcceptedBinding_.start();
  }
  Datagram* d = free_.pop();
  if (!d) {
    ++droppedNoBuffer_;
    return false;
  }
  d->localAddress = local;
  d->remoteAddress = remote;
  d->payload.resize(int32_t(size));
  if (size) std::memcpy(d->payload.data(), data, size);
  received_.push(d);
  return true;
}

void UdpSocket::createDatagramPool() {
  if (poolSize_ != 0) return;
  kivo::critical_section_lock g(mainLock_);
  for (int32_t i = 0; i < poolDatagrams; ++i) {
    Datagram* d = new Datagram;
    d->payload.reserve(datagramCapacity);
    free_.push(d);
  }
  // Every ring can hold the whole pool: the backend's thread never grows one.
  received_.items.resize(poolDatagrams);
  processing_.items.resize(poolDatagrams);
  poolSize_ = poolDatagrams;
}

bool UdpSocket::relayEndpointLocked(const address& from) {
  if (turnServer_.port == 0 || from.port != turnServer_.port) return false;
  if (kivo::network::same_ip(from, turnServer_) || kivo::network::same_ip(turnServer_, from)) return true;
  // An IPv4 server reached through NAT64 answers from its synthesized address.
  if (turnServer_.ipv4 != 0 && !from.ipv6.is_unspecified()) {
    kivo::critical_section_lock g(nat64Lock_);
    kivo::network::nat64_prefix prefix;
    for (int i = 0; i < 8; ++i) prefix.groups[i] = nat64Prefix_[i];
    prefix.length = nat64PrefixLength_;
    return prefix.synthesize(turnServer_.ipv4) == from.ipv6;
  }
  return false;
}

bool UdpSocket::fromTurnServer(const Entry& e, const address& from) const {
  if (!server_) return false;
  const address server = serverAddressFor(e.localAddress);
  return sameEndpoint(from, server);
}

void UdpSocket::incomingUdpDataSinkWrite(const address& local, const address& remote, const uint8_t* data,
                                         uint32_t size) {
  StunView v;
  const bool isStun = viewStun(data, size, v);
  address sender;
  const uint8_t* payload = data;
  uint32_t length = size;
  bool replaced = false;
  {
    kivo::critical_section_lock g(mainLock_);
    if (ticking_ && isStun) {
      if (v.method == stun::data) {
        const uint8_t* inner = nullptr;
        uint32_t innerLength = 0;
        if (findValue(v, stun::attribute::data, inner, innerLength) && innerLength > 0 &&
            stun::is_stun_message(inner, int32_t(innerLength))) {
          StunView iv;
          const bool innerViewed = viewStun(inner, innerLength, iv);
          if (innerViewed && iv.messageClass >= stun::success && !awaitedLocked(iv.id)) {
            ++droppedNoBuffer_;
            return;
          }
          queueStun(local, remote, data, size, isBindingRequest(inner, innerLength));
          return;
        }
        // Media inside a Data indication: the media path below.
      } else {
        if (v.messageClass >= stun::success && !awaitedLocked(v.id)) {
          // Nobody asked: a forged or late answer is not worth a datagram.
          ++droppedNoBuffer_;
          return;
        }
        queueStun(local, remote, data, size, v.messageClass == stun::request && v.method == stun::binding);
        return;
      }
    }

    if (state_ != State::Started) return;
    // Relay framing is unwrapped only when it comes from the relay itself;
    // from anyone else it is media from its real sender.
    const bool fromRelay = relayEndpointLocked(remote);
    if (!channels_.empty() && size >= 4) {
      if (fromRelay) {
        const uint16_t number = be16(data);
        const uint16_t n = be16(data + 2);
        for (const Channel& c : channels_) {
          if (c.number != number || uint32_t(n) != size - 4) continue;
          sender = c.peerAddress;
          replaced = true;
          payload = data + 4;
          length = size - 4;
          if (stun::is_stun_message(payload, int32_t(length)) && viewStun(payload, length, v)) {
            // ICE traffic through a channel: handed on as the Data
            // indication the server would have sent.
            if (!ticking_) return;
            if (v.messageClass >= stun::success && !awaitedLocked(v.id)) {
              ++droppedNoBuffer_;
              return;
            }
            stun::message m;
            m.message_class = stun::indication;
            m.method = stun::data;
            m.transaction_id.generate();
            setBytes(m.attributes, stun::attribute::data, kivo::array_const_ref<uint8_t>(payload, int32_t(length)));
            setXorAddress(m, stun::attribute::xor_peer_address, c.peerAddress);
            kivo::array<uint8_t> wire;
            if (stun::encode_plain(m, wire, true))
              queueStun(local, remote, wire.data(), uint32_t(wire.size()), isBindingRequest(payload, length));
            return;
          }
          break;
        }
      }
    } else if (channels_.empty() && isStun && ticking_ && fromRelay && v.messageClass == stun::indication &&
               v.method == stun::data) {
      const uint8_t* value = nullptr;
      uint32_t n = 0;
      const stun::attribute_position p = stun::find_attribute(v.area, stun::attribute::xor_peer_address);
      address peer;
      if (p.offset < v.area.size() && stun::get_address(v.area, p.value_offset(), p.length, peer) &&
          findValue(v, stun::attribute::data, value, n)) {
        stun::transaction_id id;
        std::memcpy(id.bytes, v.id, 16);
        stun::xor_address(peer, id);
        sender = peer;
        replaced = true;
        payload = value;
        length = n;
      }
    }
  }
  if (sink_) sink_->incomingUdpDataSinkWrite(local, replaced ? sender : remote, payload, length);
}

// ---- tick

void UdpSocket::tick(int elapsed) {
  if (elapsed > 9)
    logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::tick", "Extra late tick!",
             {{"Elapsed Tick Count", kivo::format("%{}", int64_t(elapsed))}});
  uint32_t bindings, others;
  {
    kivo::critical_section_lock g(mainLock_);
    processing_.swap(received_);
    bindings = droppedBindingRequests_;
    others = droppedNoBuffer_;
    droppedBindingRequests_ = 0;
    droppedNoBuffer_ = 0;
  }
  if (bindings + others > 0)
    logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::tick", "Reporting missed incoming STUN packets.",
             {{"Total Count", kivo::format("%{}", int64_t(bindings) + others)},
              {"Binding Request Count", kivo::format("%{}", int64_t(bindings))}});
  while (Datagram* d = processing_.pop()) {
    for (auto& e : entries_) {
      if (e->localAddress == d->localAddress) {
        processIncomingPacket(*e, *d);
        break;
      }
    }
    kivo::critical_section_lock g(mainLock_);
    free_.push(d);
  }
  processing_.read = processing_.write = 0;
  for (int32_t i = entries_.size(); i-- > 0;) {
    if (i >= entries_.size()) continue;
    Entry& e = *entries_[i];
    mainTransactionTimer(e, elapsed);
    permissionTimer(e, elapsed);
    iceRetransmissionTimer(e, elapsed);
  }
  refreshPendingIds();
}

void UdpSocket::expectAnswer(const stun::transaction_id& id) {
  kivo::critical_section_lock g(mainLock_);
  if (!awaitedLocked(id.bytes)) pendingIds_.push_back(id);
}

void UdpSocket::refreshPendingIds() {
  kivo::array<stun::transaction_id> ids;
  for (const auto& e : entries_) {
    const Transaction& t = e->transaction;
    const bool mainRunning = (e->stage >= Entry::Stage::QueryingMappedAddress &&
                              e->stage <= Entry::Stage::AllocatingRelayedAddress) ||
                             (e->stage == Entry::Stage::Finished && t.refreshPeriod > 0 && t.refreshCountdown == 0);
    if (mainRunning) ids.push_back(t.message.transaction_id);
    const Transaction& p = e->permissions.transaction;
    if (p.refreshPeriod > 0 && p.refreshCountdown == 0) ids.push_back(p.message.transaction_id);
    for (const auto& x : e->iceTransmissions) ids.push_back(x->packet->message.transaction_id);
  }
  kivo::critical_section_lock g(mainLock_);
  pendingIds_.swap(ids);
}

}  // namespace Rtp::Private

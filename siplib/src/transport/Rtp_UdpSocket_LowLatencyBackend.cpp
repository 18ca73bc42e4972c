#include "Rtp_UdpSocket_LowLatencyBackend.h"

#include <string.h>

#include "kivo_format.h"
#include "kivo_hex.h"
#include "kivo_incident.h"
#include "kivo_msg_loop.h"

namespace Rtp {

namespace Bridge {

IOutgoingUdpDataSink::~IOutgoingUdpDataSink() = default;
IIncomingUdpDataSink::~IIncomingUdpDataSink() = default;

const char* IUdpSocket::stateText(int32_t state) noexcept {
  switch (state) {
    case State::Initializing: return "Initializing";
    case State::Ready: return "Ready";
    case State::Started: return "Started";
    case State::Error: return "Error";
    default: return "!!!";
  }
}

}  // namespace Bridge

namespace Private {

namespace ll = kivo::network::low_latency;
using kivo::network::address;

namespace {

constexpr int32_t receiveBufferSize = 2048;
constexpr int32_t readsPerNotification = 64;
constexpr uint32_t recoveryDelayMs = 300;
constexpr int64_t lossSilenceMs = 2000;
constexpr int64_t lossWarmUpMs = 20000;

// The first 100 packets and every 100th after.
bool packetLogged(uint64_t count) { return count <= 100 || count % 100 == 0; }

bool isRtpKind(int32_t kind) {
  return kind == UdpSocketLowLatencyBackend::Kind::AudioRtp || kind == UdpSocketLowLatencyBackend::Kind::VideoRtp;
}

void addPacketFields(kivo::incident::report& r, const address& local, const address& remote, const uint8_t* data,
                     uint32_t size) {
  r.add_field("Local Address", local);
  r.add_field("Remote Address", remote);
  r.add_field("Packet Size", int64_t(size));
  kivo::string hex;
  kivo::append_hex(hex, kivo::array_const_ref<uint8_t>(data, int32_t(size)), false);
  r.add_field("Data", hex);
}

}  // namespace

const char* UdpSocketLowLatencyBackend::kindText(int32_t kind) noexcept {
  switch (kind) {
    case Kind::AudioRtp: return "Audio RTP";
    case Kind::AudioRtcp: return "Audio RTCP";
    case Kind::VideoRtp: return "Video RTP";
    case Kind::VideoRtcp: return "Video RTCP";
    case Kind::Other: return "Other";
    default: return "!!!";
  }
}

const char* UdpSocketLowLatencyBackend::socketName(int32_t kind) noexcept {
  switch (kind) {
    case Kind::AudioRtp:
    case Kind::AudioRtcp: return "Rtp-Audio";
    case Kind::VideoRtp:
    case Kind::VideoRtcp: return "Rtp-Video";
    default: return "Rtp-Other";
  }
}

uint32_t UdpSocketLowLatencyBackend::trafficCode(int32_t kind) noexcept {
  switch (kind) {
    case Kind::AudioRtp: return 8;
    case Kind::AudioRtcp: return 5;
    case Kind::VideoRtp: return 9;
    case Kind::VideoRtcp: return 6;
    default: return 10;
  }
}

UdpSocketLowLatencyBackend::UdpSocketLowLatencyBackend(ll::communicator& sockets, int32_t kind,
                                                       const kivo::array<kivo::network::interface_description>& interfaces,
                                                       uint16_t port, Bridge::IIncomingUdpDataSink* sink, int* result,
                                                       kivo::string_ref logTag)
    : sockets_(&sockets) {
  shared_ = kivo::make_shared<SharedWithSocket>();
  shared_->sink = sink;
  shared_->records = &records_;
  shared_->backend = this;
  shared_->context = kivo::message_loop::get_multi_thread_context();
  shared_->kind = kind;
  kivo::append_formatted(shared_->logSource, "%{}LowLatencyBackend[%{X}]", logTag, uint64_t(uintptr_t(shared_.get())));
  socketName_ = kivo::string(socketName(kind));
  options_.traffic_class = trafficCode(kind);
  options_.protocol = kivo::network::datagram_protocol::udp;
  options_.errors_finish = true;

  kivo::auto_ptr<SocketRecord> record;
  for (const auto& itf : interfaces) {
    if (!record) record.reset(new SocketRecord);
    record->interface = itf;
    record->interface.address.port = port;
    {
      kivo::critical_section_lock g(record->lock);
      if (!openSocket(*record, record->socket)) continue;  // the record is reused for the next interface
    }
    records_.push_back(std::move(record));
  }
  if (!records_.empty()) {
    armRecovery();
    state_ = State::Ready;
    if (result) *result = 0;
  } else {
    state_ = State::Error;
    if (result) *result = 1;
  }
}

UdpSocketLowLatencyBackend::~UdpSocketLowLatencyBackend() {
  {
    kivo::critical_section_lock g(sharedLock_);
    kivo::shared_ptr<SharedWithSocket> shared = shared_;
    if (shared) {
      // Waits for a delivery in progress on the worker thread.
      kivo::critical_section_lock d(shared->lock);
      shared->sink = nullptr;
      shared->records = nullptr;
      shared->backend = nullptr;
    }
  }
  recoveryMessage_.reset();
  stateMessage_.reset();
  for (auto& r : records_) {
    kivo::critical_section_lock g(r->lock);
    r->socket.reset();
  }
}

bool UdpSocketLowLatencyBackend::openSocket(SocketRecord& record, ll::datagram_socket& out) {
  out = sockets_->listen_datagram(record.interface.address, options_, socketName_);
  if (out.is_null()) return false;
  if (out.flags() & ll::datagram_socket_flags::error) {
    out.reset();
    return false;
  }
  // A port of 0 asks the system for one: learn what it gave.
  if (record.interface.address.port == 0) {
    ll::endpoints_result e = out.endpoints();
    if (e.local) record.interface.address.port = e.local->port;
  }
  return true;
}

void UdpSocketLowLatencyBackend::armRecovery() {
  recoveryMessage_.set(kivo::make_fun_message(KIVO_HERE, &UdpSocketLowLatencyBackend::attemptSocketRecovery, this));
}

void UdpSocketLowLatencyBackend::installCallback(ll::datagram_socket& s, int32_t index) {
  kivo::shared_ptr<SharedWithSocket> shared = shared_;
  s.set_flags_changed_callback(ll::flags_changed_callback(
      [shared, index](const ll::flags_changed_parameters&) { socketFlagsChanged(shared, index); }));
}

int32_t UdpSocketLowLatencyBackend::udpSocketState() {
  kivo::critical_section_lock g(stateLock_);
  return state_;
}

void UdpSocketLowLatencyBackend::setUdpSocketStateMessage(kivo::auto_ptr<kivo::message> m) { stateMessage_.set(std::move(m)); }

void UdpSocketLowLatencyBackend::resetUdpSocketStateMessage() { stateMessage_.reset(); }

void UdpSocketLowLatencyBackend::udpSocketLocalAddresses(kivo::array<LocalAddress>& out) {
  out.resize(records_.size());
  for (int32_t i = 0; i < records_.size(); ++i) {
    const kivo::network::interface_description& itf = records_[i]->interface;
    LocalAddress& a = out[i];
    a.cellular = itf.kind == kivo::network::interface_cellular ? 1 : 0;
    a.localAddress = itf.address;
    a.interfaceName = itf.name;
    a.interfaceLabel.clear();
    kivo::append_formatted(a.interfaceLabel, "%{} [%{}]", itf.name, itf.address);
  }
}

void UdpSocketLowLatencyBackend::udpSocketStart() {
  {
    kivo::critical_section_lock g(stateLock_);
    if (state_ != State::Ready) return;
    state_ = State::Started;
  }
  stateMessage_.post();
  for (int32_t i = 0; i < records_.size(); ++i) {
    SocketRecord& r = *records_[i];
    kivo::critical_section_lock g(r.lock);
    if (r.socket.is_null()) continue;
    {
      kivo::critical_section_lock s(sharedLock_);
      installCallback(r.socket, i);
    }
    r.socket.set_would_block(ll::datagram_socket_flags::read_would_block);
  }
}

int32_t UdpSocketLowLatencyBackend::openSocketCount() {
  int32_t n = 0;
  for (auto& r : records_) {
    kivo::critical_section_lock g(r->lock);
    if (!r->socket.is_null()) ++n;
  }
  return n;
}

void UdpSocketLowLatencyBackend::requestRecovery(const kivo::shared_ptr<SharedWithSocket>& shared) {
  if (!shared->context) return;
  // The recovery runs on the loop thread, never here: the worker does not
  // touch the backend object. The holder posts only what it holds, so at
  // most one attempt is pending.
  shared->context->post(kivo::make_fun_message(KIVO_HERE, [shared] {
    kivo::critical_section_lock g(shared->lock);
    if (UdpSocketLowLatencyBackend* b = shared->backend) b->recoveryMessage_.post_delayed(recoveryDelayMs);
  }));
}

void UdpSocketLowLatencyBackend::dropSocketAndRecover(const kivo::shared_ptr<SharedWithSocket>& shared,
                                                      SocketRecord& record) {
  bool dropped = false;
  {
    kivo::critical_section_lock g(record.lock);
    if (!record.socket.is_null()) {
      record.socket.reset();
      dropped = true;
    }
  }
  if (dropped) requestRecovery(shared);
}

void UdpSocketLowLatencyBackend::socketFlagsChanged(const kivo::shared_ptr<SharedWithSocket>& sharedPtr, int32_t index) {
  SharedWithSocket& shared = *sharedPtr;
  kivo::critical_section_lock g(shared.lock);
  if (!shared.sink || !shared.records || index >= shared.records->size()) return;
  SocketRecord& record = *(*shared.records)[index];
  uint8_t buffer[receiveBufferSize];
  uint32_t used = 0;
  address remote;
  // What is waiting is read in one go: a notification per datagram would
  // cost the worker a round through its poll each time.
  for (int32_t reads = 0; reads < readsPerNotification; ++reads) {
    ll::transfer_result rr;
    uint32_t flags = ll::datagram_socket_flags::error;
    {
      kivo::critical_section_lock r(record.lock);
      if (!record.socket.is_null()) {
        rr = record.socket.read(kivo::array_ref<uint8_t>(buffer, receiveBufferSize), &remote);
        if (rr.status != ll::receive_error::no_error || reads + 1 == readsPerNotification)
          record.socket.set_would_block(ll::datagram_socket_flags::read_would_block);
        flags = record.socket.flags();
      } else {
        rr.status = ll::receive_error::general;
      }
    }
    if ((flags & ll::datagram_socket_flags::error) ||
        (rr.status != ll::receive_error::no_error && rr.status != ll::receive_error::would_block &&
         rr.status != ll::receive_error::message_too_long)) {
      if (auto r = kivo::incident::report::debug(KIVO_HERE, shared.logSource); r.entry) {
        r.append_message("Rtp::Private::UdpSocket::LowLatencyBackend::socketFlagsChanged\n");
        r.append_message(kivo::format("%{} socket read error.", kindText(shared.kind)));
        kivo::string f;
        ll::datagram_socket_flags::append_to(f, flags);
        r.add_field("Socket Flags", f);
        r.add_field("Local Address", record.interface.address);
        r.add_field("Remote Address", remote);
        r.add_field("Read Result", ll::receive_error::name(rr.status));
      }
      dropSocketAndRecover(sharedPtr, record);
      break;
    }
    if (rr.status == ll::receive_error::would_block) break;
    if (rr.status != ll::receive_error::no_error || rr.count == 0) continue;
    if (rr.count > used) used = rr.count;
    const uint64_t n = ++shared.packetsReceived;
    if (packetLogged(n)) {
      if (auto r = kivo::incident::report::debug(KIVO_HERE, shared.logSource); r.entry) {
        r.append_message("Rtp::Private::UdpSocket::LowLatencyBackend::socketFlagsChanged\n");
        r.append_message(kivo::format("Received %{} packet #%{}", kindText(shared.kind), n));
        addPacketFields(r, record.interface.address, remote, buffer, rr.count);
      }
    }
    if (isRtpKind(shared.kind)) {
      kivo::critical_section_lock w(shared.lossWatchLock);
      if (shared.lossWatchState == 0) {
        shared.lossWatchState = 1;
        shared.sinceFirstReceived.start();
        shared.sinceLastReceived.start();
      } else if (shared.lossWatchState == 1) {
        shared.sinceLastReceived.start();
      }
    }
    shared.sink->incomingUdpDataSinkWrite(record.interface.address, remote, buffer, rr.count);
  }
  // Media may be keyed: leave nothing of it on the stack.
  explicit_bzero(buffer, used);
}

int32_t UdpSocketLowLatencyBackend::outgoingUdpDataSinkWrite(const address& local, const address& remote,
                                                             const uint8_t* data, uint32_t size) {
  SocketRecord* record = nullptr;
  for (auto& r : records_) {
    const address& a = r->interface.address;
    if (a.port != local.port) continue;
    if ((local.ipv4 != 0 && a.ipv4 == local.ipv4) || (!local.ipv6.is_unspecified() && a.ipv6 == local.ipv6)) {
      record = r.get();
      break;
    }
  }
  if (udpSocketState() != State::Started || !record) return Bridge::OutgoingUdpDataSinkWriteResult::NotWritten;

  bool hadSocket = false;
  ll::transfer_result wr;
  {
    kivo::critical_section_lock g(record->lock);
    if (!record->socket.is_null()) {
      hadSocket = true;
      wr = record->socket.write(kivo::array_const_ref<uint8_t>(data, int32_t(size)), &remote);
    }
  }
  SharedWithSocket& shared = *shared_;
  uint64_t n;
  {
    kivo::critical_section_lock g(shared.sendLock);
    n = ++shared.packetsSent;
  }
  if (packetLogged(n)) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE, shared.logSource); r.entry) {
      r.append_message("Rtp::Private::UdpSocket::LowLatencyBackend::outgoingUdpDataSinkWrite\n");
      r.append_message(
          kivo::format("%{} %{} packet #%{}", hadSocket ? "Sent" : "Didn't send", kindText(shared.kind), n));
      if (!hadSocket) r.add_field("Reason", "Still recovering from earlier socket failure.");
      addPacketFields(r, local, remote, data, size);
    }
  }
  if (!hadSocket) return Bridge::OutgoingUdpDataSinkWriteResult::NotWritten;

  if (wr.status != ll::send_error::no_error && wr.status != ll::send_error::would_block &&
      wr.status != ll::send_error::message_too_long) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE, shared.logSource); r.entry) {
      r.append_message("Rtp::Private::UdpSocket::LowLatencyBackend::outgoingUdpDataSinkWrite\n");
      r.append_message(kivo::format("%{} socket write error.", kindText(shared.kind)));
      r.add_field("Local Address", local);
      r.add_field("Remote Address", remote);
      r.add_field("Write Result", ll::send_error::name(wr.status));
    }
    dropSocketAndRecover(shared_, *record);
    return wr.status == ll::send_error::network_unreachable ? Bridge::OutgoingUdpDataSinkWriteResult::NetworkUnreachable
                                                            : Bridge::OutgoingUdpDataSinkWriteResult::NotWritten;
  }

  if (isRtpKind(shared.kind)) {
    bool lost = false;
    {
      kivo::critical_section_lock w(shared.lossWatchLock);
      // 64-bit elapsed times: a call may run for weeks.
      if (shared.lossWatchState == 1 && shared.sinceLastReceived.elapsed_ms64() >= lossSilenceMs &&
          shared.sinceFirstReceived.elapsed_ms64() >= lossWarmUpMs) {
        shared.lossWatchState = 3;
        lost = true;
      }
    }
    if (lost) {
      if (auto r = kivo::incident::report::debug(KIVO_HERE, shared.logSource); r.entry) {
        r.append_message("Rtp::Private::UdpSocket::LowLatencyBackend::outgoingUdpDataSinkWrite\n");
        r.append_message(kivo::format("%{} socket; detected sudden incoming packet loss.", kindText(shared.kind)));
        r.add_field("Local Address", local);
        r.add_field("Remote Address", remote);
      }
      dropSocketAndRecover(shared_, *record);
      return Bridge::OutgoingUdpDataSinkWriteResult::NotWritten;
    }
  }
  return Bridge::OutgoingUdpDataSinkWriteResult::Written;
}

void UdpSocketLowLatencyBackend::attemptSocketRecovery() {
  armRecovery();
  int32_t attempts = 0, successes = 0;
  for (int32_t i = 0; i < records_.size(); ++i) {
    SocketRecord& r = *records_[i];
    {
      kivo::critical_section_lock g(r.lock);
      if (!r.socket.is_null()) continue;
    }
    ++attempts;
    ll::datagram_socket s = sockets_->listen_datagram(r.interface.address, options_, socketName_);
    uint32_t flags = ll::datagram_socket_flags::error;
    if (!s.is_null()) {
      kivo::critical_section_lock g(sharedLock_);
      installCallback(s, i);
      flags = s.flags();
    }
    if (!s.is_null() && !(flags & ll::datagram_socket_flags::error)) {
      if (auto e = kivo::incident::report::debug(KIVO_HERE, shared_->logSource); e.entry) {
        e.append_message("Rtp::Private::UdpSocket::LowLatencyBackend::attemptSocketRecovery\n");
        e.append_message(kivo::format("Attempting %{} socket recovery.", kindText(shared_->kind)));
        e.add_field("Local Address", r.interface.address);
      }
      ++successes;
      kivo::critical_section_lock g(r.lock);
      r.socket = std::move(s);
      r.socket.set_would_block(ll::datagram_socket_flags::read_would_block);
    } else {
      if (auto e = kivo::incident::report::debug(KIVO_HERE, shared_->logSource); e.entry) {
        e.append_message("Rtp::Private::UdpSocket::LowLatencyBackend::attemptSocketRecovery\n");
        e.append_message(kivo::format("%{} socket recovery attempt failed.", kindText(shared_->kind)));
        e.add_field("Local Address", r.interface.address);
        if (!s.is_null()) {
          kivo::string f;
          ll::datagram_socket_flags::append_to(f, flags);
          e.add_field("Socket Flags", f);
        }
      }
      s.reset();
    }
  }
  if (successes < attempts) recoveryMessage_.post_delayed(recoveryDelayMs);
}

}  // namespace Private
}  // namespace Rtp

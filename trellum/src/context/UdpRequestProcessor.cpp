#include "UdpRequestProcessor.h"

#include <cstring>

#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_log_text.h"
#include "kivo_msg_loop.h"

namespace Softphone::UdpClient {

namespace {

void log(kivo::string_ref line) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) r.append_message(line);
}

template <class... A>
void logf(const char* format, const A&... args) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE); r.entry) {
    kivo::string line;
    kivo::append_formatted(line, format, args...);
    r.append_message(line);
  }
}

}  // namespace

AbstractPacket::~AbstractPacket() = default;

kivo::string_ref LinkBase::State::name(int32_t state) noexcept {
  switch (state) {
    case Connecting: return "Connecting";
    case Up: return "Up";
    default: return "!INVALID!";
  }
}

LinkBase::LinkBase(kivo::network::communicator2& communicator, bool enabled, const kivo::network::address& remote)
    : communicator_(&communicator), remote_(remote), enabled_(enabled) {
  buffer_.resize(65536);
  reconnect();
}

LinkBase::~LinkBase() {
  *alive_ = false;
  closeSocket();
  kivo::message_loop::cancel_all(this);
  reconnectTimer_ = 0;
  observers_.clear();
  pending_.clear();
}

void LinkBase::closeSocket() {
  if (socket_ < 0) return;
  communicator_->close_socket(socket_);
  socket_ = -1;
}

void LinkBase::setState(State::Type s) {
  state_ = s;
  // Observers may come and go (or end the link) while they are told.
  const std::shared_ptr<bool> alive = alive_;
  kivo::array<const void*> keys;
  for (const Observer& o : observers_) keys.push_back(o.key);
  for (const void* key : keys) {
    for (int32_t i = 0; i < observers_.size(); ++i) {
      if (observers_[i].key != key) continue;
      const kivo::callback<void(State::Type)> cb = observers_[i].callback;
      cb(s);
      break;
    }
    if (!*alive) return;
  }
}

void LinkBase::reconnect() {
  log("UdpClient::Link - reconnect\n");
  closeSocket();
  if (!enabled_) {
    if (state_ != State::Disabled) setState(State::Disabled);
    return;
  }
  if (state_ != State::Connecting) {
    const std::shared_ptr<bool> alive = alive_;
    setState(State::Connecting);
    if (!*alive) return;
  }
  kivo::network::datagram_socket_options options;
  options.traffic_class = 0;
  socket_ = communicator_->create_socket(options);
  if (reconnectTimer_) {
    kivo::message_loop::cancel_timer(reconnectTimer_);
    reconnectTimer_ = 0;
  }
  if (socket_ < 0 || !communicator_->connect(socket_, remote_, kivo::callback<void(int)>(this, &LinkBase::onConnect))) {
    log("UdpClient::Link - connect failed, scheduling reconnect\n");
    scheduleReconnect();
  }
}

void LinkBase::scheduleReconnect() {
  if (reconnectTimer_) kivo::message_loop::cancel_timer(reconnectTimer_);
  kivo::auto_ptr<kivo::message> m = kivo::make_fun_message(KIVO_HERE, [this] {
    reconnectTimer_ = 0;
    reconnect();
  });
  reconnectTimer_ = kivo::message_loop::post(m, reconnect_delay_ms, kivo::mode_once, this, nullptr);
}

void LinkBase::setEnabled(bool enabled) {
  enabled_ = enabled;
  reconnect();
}

void LinkBase::onConnect(int socket) {
  if (socket != socket_) return;
  if (communicator_->socket_state(socket_) != kivo::network::socket::state::connected) {
    scheduleReconnect();
  } else if (state_ != State::Up) {
    const std::shared_ptr<bool> alive = alive_;
    setState(State::Up);
    if (!*alive) return;
  }
  logf("UdpClient onConnect, state=%{}\n", State::name(state_));
  if (state_ == State::Up && socket_ >= 0)
    communicator_->notify_can_read(socket_, kivo::callback<void(int)>(this, &LinkBase::onDataReceived));
}

void LinkBase::onDataReceived(int socket) {
  if (socket != socket_) return;
  log("UdpClient::LinkBase onDataReceived\n");
  const std::shared_ptr<bool> alive = alive_;
  // Read whole (a datagram cut by a small buffer counts as a failed read):
  // the length decides, and longer datagrams are dropped.
  uint8_t* buffer = buffer_.data();
  int64_t total = 0;
  for (;;) {
    const int n = communicator_->read(socket_, kivo::array_ref<uint8_t>(buffer, buffer_.size()));
    if (n <= 0) break;
    total += n;
    if (n > max_datagram) {
      ++oversize_;
      log("UdpClient::LinkBase: datagram longer than 2047 bytes dropped\n");
      continue;
    }
    receive(kivo::string_ref(reinterpret_cast<const char*>(buffer), n));
    if (!*alive || socket_ < 0) return;
  }
  std::memset(buffer, 0, size_t(buffer_.size()));
  if (total > 0 || state_ != State::Up)
    communicator_->notify_can_read(socket_, kivo::callback<void(int)>(this, &LinkBase::onDataReceived));
  else
    reconnect();
}

void LinkBase::receive(kivo::array_const_ref<char> datagram) {
  logf("UdpClient::LinkBase received:\n%{}\n", kivo::printable_text(datagram));
  kivo::auto_ptr<AbstractPacket> packet = parse(datagram);
  if (!packet) {
    log("UdpClient::LinkBase: received corrupt packet\n");
    return;
  }
  const kivo::string& id = packet->requestId();
  for (int32_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].id != id) continue;
    const kivo::callback<void(const AbstractPacket&)> receiver = pending_[i].receiver;
    receiver(*packet);
    return;
  }
  logf("UdpClient::LinkBase: request id %{} is no longer valid\n", kivo::printable_text(id.ref()));
}

bool LinkBase::sendPacket(const AbstractPacket& packet) {
  if (state_ != State::Up) return false;
  const kivo::string bytes = packet.serialize();
  logf("UdpClient sending %{} bytes:\n%{}\n", bytes.size(), kivo::printable_text(bytes.ref()));
  const int n = communicator_->write(socket_, kivo::as_bytes(bytes.ref()));
  if (n != bytes.size()) {
    reconnect();
    return false;
  }
  return true;
}

void LinkBase::addStateObserver(const void* key, kivo::callback<void(State::Type)> observer) {
  for (const Observer& o : observers_)
    if (o.key == key) return;
  observers_.push_back(Observer{key, static_cast<kivo::callback<void(State::Type)>&&>(observer)});
}

void LinkBase::removeStateObserver(const void* key) {
  for (int32_t i = 0; i < observers_.size(); ++i)
    if (observers_[i].key == key) {
      observers_.erase(i);
      return;
    }
}

void LinkBase::addPendingRequest(const kivo::string& id, kivo::callback<void(const AbstractPacket&)> receiver) {
  for (const Pending& p : pending_)
    if (p.id == id) return;
  pending_.push_back(Pending{id, static_cast<kivo::callback<void(const AbstractPacket&)>&&>(receiver)});
}

void LinkBase::removePendingRequest(const kivo::string& id) {
  for (int32_t i = 0; i < pending_.size(); ++i)
    if (pending_[i].id == id) {
      pending_.erase(i);
      return;
    }
}

RequestProcessor::RequestProcessor(kivo::shared_ptr<LinkBase> link, kivo::auto_ptr<AbstractPacket> request)
    : request_(static_cast<kivo::auto_ptr<AbstractPacket>&&>(request)),
      link_(static_cast<kivo::shared_ptr<LinkBase>&&>(link)) {
  link_->addStateObserver(this, kivo::callback<void(LinkBase::State::Type)>(this, &RequestProcessor::onLinkStateChanged));
}

RequestProcessor::~RequestProcessor() {
  kivo::message_loop::cancel_all(this);
  link_->removeStateObserver(this);
  link_->removePendingRequest(request_->requestId());
  link_ = kivo::shared_ptr<LinkBase>();
  request_.reset();
  completion.reset();
}

void RequestProcessor::onLinkStateChanged(LinkBase::State::Type state) {
  if (state == LinkBase::State::Up) sendAttempt();
}

void RequestProcessor::sendAttempt() {
  if (resendTimer_) {
    kivo::message_loop::cancel_timer(resendTimer_);
    resendTimer_ = 0;
  }
  if (attempts_ < max_attempts) {
    log("UdpRequestProcessor\nsending\n");
    if (!link_->sendPacket(*request_)) log("UdpRequestProcessor sendPacket failed, retry later\n");
    link_->addPendingRequest(request_->requestId(),
                             kivo::callback<void(const AbstractPacket&)>(this, &RequestProcessor::onResponse));
    ++attempts_;
    kivo::auto_ptr<kivo::message> m = kivo::make_fun_message(KIVO_HERE, [this] {
      resendTimer_ = 0;
      sendAttempt();
    });
    resendTimer_ = kivo::message_loop::post(m, uint32_t(attempts_) * resend_step_ms, kivo::mode_once, this, nullptr);
    return;
  }
  log("UdpRequestProcessor\nmax resend count reached, cancel\n");
  if (failurePosted_) return;
  failurePosted_ = true;
  kivo::auto_ptr<kivo::message> m = kivo::make_fun_message(KIVO_HERE, [this] {
    kivo::one_shot_callback<void(kivo::string, const AbstractPacket*)> done =
        static_cast<kivo::one_shot_callback<void(kivo::string, const AbstractPacket*)>&&>(completion);
    if (done) done(request_->requestId(), nullptr);
  });
  kivo::message_loop::post(m, 0, kivo::mode_immediate, this, nullptr);
}

void RequestProcessor::onResponse(const AbstractPacket& packet) {
  if (packet.requestId() != request_->requestId()) return;
  if (resendTimer_) {
    kivo::message_loop::cancel_timer(resendTimer_);
    resendTimer_ = 0;
  }
  // Called once: a repeated answer finds the completion gone.
  kivo::one_shot_callback<void(kivo::string, const AbstractPacket*)> done =
      static_cast<kivo::one_shot_callback<void(kivo::string, const AbstractPacket*)>&&>(completion);
  if (done) done(request_->requestId(), &packet);
}

}  // namespace Softphone::UdpClient

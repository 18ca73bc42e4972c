#include "rtp_udp_socket_support.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Rtp_UdpSocketStun.h"
#include "RtpSettings.h"
#include "kivo_incident_dispatch.h"
#include "platform/message_window.h"

namespace s13 {

namespace ki = kivo::incident;

// ---- log capture

namespace {
std::mutex captureMutex;
std::vector<std::string>* captured = nullptr;

void captureEntry(const ki::entry& e) {
  std::string text(e.message.data(), size_t(e.message.size()));
  for (const auto& f : e.fields) {
    text += "\n";
    text.append(f.name.data(), size_t(f.name.size()));
    text += "=";
    text.append(f.value.data(), size_t(f.value.size()));
  }
  std::lock_guard<std::mutex> g(captureMutex);
  if (captured) captured->push_back(text);
}
}  // namespace

struct LogCapture::Impl : ki::consumer {
  Impl()
      : ki::consumer(kivo::string("s13"), kivo::make_shared<const ki::filter>([](const ki::filter_input& in) -> ki::filter_result {
          return in.severity >= ki::debug_severity ? ki::wants_persistent : 0;
        })) {}
  void consume(const kivo::shared_ptr<const ki::entry>&) override {}
  std::vector<std::string> entries;
};

LogCapture::LogCapture() : impl_(new Impl) {
  std::lock_guard<std::mutex> g(captureMutex);
  captured = &impl_->entries;
  ki::persistent_file::set_writer(&captureEntry);
}

LogCapture::~LogCapture() {
  {
    std::lock_guard<std::mutex> g(captureMutex);
    captured = nullptr;
    ki::persistent_file::set_writer(nullptr);
  }
  delete impl_;
}

std::vector<std::string> LogCapture::texts() {
  std::lock_guard<std::mutex> g(captureMutex);
  return impl_->entries;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> g(captureMutex);
  impl_->entries.clear();
}

int LogCapture::count(std::initializer_list<std::string> parts) {
  int n = 0;
  for (const auto& t : texts()) {
    bool every = true;
    for (const auto& p : parts)
      if (t.find(p) == std::string::npos) every = false;
    if (every) ++n;
  }
  return n;
}

address v4(const char* dotted, uint16_t port) {
  address a;
  EXPECT_TRUE(address::parse_ipv4(dotted, a.ipv4)) << dotted;
  a.port = port;
  return a;
}

address v6(const char* text, uint16_t port) {
  address a;
  EXPECT_TRUE(address::parse_ip(text, a.ipv6)) << text;
  a.port = port;
  return a;
}

kivo::array<kivo::network::interface_description> loopbackInterface(const char* host) {
  kivo::array<kivo::network::interface_description> itf;
  kivo::network::interface_description d;
  d.name = "lo";
  d.address = v4("127.0.0.1", 0);
  d.address.host = host;
  itf.push_back(d);
  return itf;
}

// ---- backend and sink

int32_t FakeBackend::outgoingUdpDataSinkWrite(const address& local, const address& remote, const uint8_t* data,
                                              uint32_t size) {
  Write w{local, remote, std::vector<uint8_t>(data, data + size)};
  {
    std::lock_guard<std::mutex> g(mutex_);
    writes_.push_back(w);
  }
  if (onWrite) onWrite(w);
  return writeResult;
}

void FakeBackend::udpSocketLocalAddresses(kivo::array<LocalAddress>& out) {
  out.clear();
  for (const auto& l : locals) out.push_back(l);
}

void FakeBackend::udpSocketStart() {
  ++starts;
  if (state != State::Ready) return;
  state = State::Started;
  message.post();
}

std::vector<FakeBackend::Write> FakeBackend::takeWrites() {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<Write> out;
  out.swap(writes_);
  return out;
}

size_t FakeBackend::writeCount() {
  std::lock_guard<std::mutex> g(mutex_);
  return writes_.size();
}

void RecordingSink::incomingUdpDataSinkWrite(const address& local, const address& remote, const uint8_t* data,
                                             uint32_t size) {
  std::lock_guard<std::mutex> g(mutex_);
  got_.push_back({local, remote, std::vector<uint8_t>(data, data + size)});
}

std::vector<RecordingSink::Datagram> RecordingSink::take() {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<Datagram> out;
  out.swap(got_);
  return out;
}

// ---- STUN

std::vector<uint8_t> encodePlain(const stun::message& m, bool fingerprint) {
  kivo::array<uint8_t> out;
  EXPECT_TRUE(stun::encode_plain(m, out, fingerprint));
  return std::vector<uint8_t>(out.begin(), out.end());
}

stun::message decodeOrFail(const std::vector<uint8_t>& bytes) {
  stun::message m;
  kivo::array<uint8_t> ii;
  EXPECT_TRUE(stun::decode(m, ii, bytes.data(), int32_t(bytes.size())));
  return m;
}

stun::message response(const stun::message& request, int32_t cls) {
  stun::message m;
  m.message_class = stun::message_class(cls);
  m.method = request.method;
  m.transaction_id = request.transaction_id;
  return m;
}

void addAddress(stun::message& m, uint16_t type, const address& a, bool xored) {
  if (xored) {
    Rtp::Private::UdpSocketStun::setXorAddress(m, type, a, true);
  } else {
    Rtp::Private::UdpSocketStun::setAttribute(
        m.attributes, type, [&](kivo::array<uint8_t>& area, int32_t at, int32_t old) {
          return stun::set_address(area, at, old, a);
        }, true);
  }
}

void addText(stun::message& m, uint16_t type, const std::string& text) {
  Rtp::Private::UdpSocketStun::setText(m.attributes, type, kivo::string_ref(text.data(), int32_t(text.size())));
}

void addErrorCode(stun::message& m, int32_t code, const std::string& reason) {
  stun::error_code e;
  e.error_class = code / 100;
  e.number = code % 100;
  e.reason = kivo::string(kivo::string_ref(reason.data(), int32_t(reason.size())));
  Rtp::Private::UdpSocketStun::setAttribute(m.attributes, stun::attribute::error_code,
                                           [&](kivo::array<uint8_t>& area, int32_t at, int32_t old) {
                                             return stun::set_error_code(area, at, old, e);
                                           });
}

bool hasAttribute(const stun::message& m, uint16_t type) { return Rtp::Private::UdpSocketStun::has(m, type); }

std::string textAttribute(const stun::message& m, uint16_t type) {
  kivo::string s;
  if (!Rtp::Private::UdpSocketStun::findText(m, type, s)) return std::string();
  return std::string(s.data(), size_t(s.size()));
}

// ---- harness

Harness::Harness(std::vector<address> locals, int32_t kind, address hint) {
  platform::install_time_source(&clock);
  context.useBridgeSocket = true;
  context.random = &random;
  context.bridgeSocketFactory = Rtp::Bridge::UdpIo::UdpSocketFactory(
      [this, locals](int32_t, void*, const Rtp::HintAddresses&, uint16_t, Rtp::Bridge::IIncomingUdpDataSink*, int* r) {
        auto* b = new FakeBackend;
        for (size_t i = 0; i < locals.size(); ++i) {
          Rtp::Bridge::IUdpSocket::LocalAddress l;
          l.localAddress = locals[i];
          l.interfaceName = kivo::format("eth%{}", int64_t(i));
          l.interfaceLabel = kivo::format("eth%{} [%{}]", int64_t(i), locals[i]);
          b->locals.push_back(l);
        }
        backend = b;
        *r = 0;
        return kivo::auto_ptr<Rtp::Bridge::IUdpSocket>(b);
      });
  Rtp::HintAddresses hints;
  hints.SignallingChannel = hint;
  socket.reset(new Rtp::Private::UdpSocket(context, kind, hints, {}, 0, &sink, &result, "Test"));
  rearmStateChanged();
}

Harness::~Harness() {
  socket.reset();
  drain();
  platform::install_time_source(nullptr);
}

kivo::auto_ptr<Rtp::Private::UdpSocket::Server> Harness::server(const address& a, const std::string& user,
                                                               const std::string& password) {
  kivo::auto_ptr<Rtp::Private::UdpSocket::Server> s(new Rtp::Private::UdpSocket::Server);
  s->address = a;
  s->userName = kivo::string(kivo::string_ref(user.data(), int32_t(user.size())));
  s->password = kivo::string(kivo::string_ref(password.data(), int32_t(password.size())));
  return s;
}

void Harness::rearmGathering() {
  socket->setGatheringMessage(kivo::make_fun_message(KIVO_HERE, [this] {
    ++gatheredPosts;
    rearmGathering();
  }));
}

void Harness::rearmStateChanged() {
  socket->setStateChangedMessage(kivo::make_fun_message(KIVO_HERE, [this] {
    ++stateChanges;
    rearmStateChanged();
  }));
}

void Harness::gather(int32_t mode, kivo::auto_ptr<Rtp::Private::UdpSocket::Server> s) {
  socket->resetAndGatherCandidates(mode, std::move(s), kivo::make_fun_message(KIVO_HERE, [this] {
                                     ++gatheredPosts;
                                     rearmGathering();
                                   }));
  drain();
}

std::vector<FakeBackend::Write> Harness::ticks(int n) {
  for (int i = 0; i < n; ++i) socket->tick(1);
  drain();
  return backend ? backend->takeWrites() : std::vector<FakeBackend::Write>();
}

void Harness::receive(const address& local, const address& remote, const std::vector<uint8_t>& data) {
  socket->incomingUdpDataSinkWrite(local, remote, data.data(), uint32_t(data.size()));
}

void Harness::drain() {
  for (int i = 0; i < 100 && platform::pending_window_messages() > 0; ++i) platform::pump_pending();
}

}  // namespace s13

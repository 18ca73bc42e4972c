#pragma once
// Helpers of the media socket tests: a synchronous log capture, a scripted
// datagram backend, a recording sink, STUN message builders and a harness
// that owns a socket over the scripted backend in virtual time.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Rtp_UdpSocket.h"
#include "kivo_msg_loop.h"
#include "kivo_net_address.h"
#include "kivo_net_stun.h"
#include "kivo_random_uniform.h"
#include "platform/clock.h"

namespace s13 {

using kivo::network::address;
namespace stun = kivo::network::stun;

// Every debug entry logged while it lives, captured on the logging thread.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Entries whose text (message, then "name=value" lines) contains every part.
  int count(std::initializer_list<std::string> parts);
  std::vector<std::string> texts();
  void clear();
  struct Impl;

 private:
  Impl* impl_;
};

address v4(const char* dotted, uint16_t port);
address v6(const char* text, uint16_t port);
// The loopback interface "lo" with 127.0.0.1 (and a host name when given).
kivo::array<kivo::network::interface_description> loopbackInterface(const char* host = "");

// A backend that records what is sent and reports a scripted state.
class FakeBackend : public Rtp::Bridge::IUdpSocket {
 public:
  struct Write {
    address local;
    address remote;
    std::vector<uint8_t> data;
  };
  int32_t outgoingUdpDataSinkWrite(const address& local, const address& remote, const uint8_t* data,
                                   uint32_t size) override;
  int32_t udpSocketState() override { return state; }
  void setUdpSocketStateMessage(kivo::auto_ptr<kivo::message> m) override { message.set(std::move(m)); }
  void resetUdpSocketStateMessage() override { message.reset(); }
  void udpSocketLocalAddresses(kivo::array<LocalAddress>& out) override;
  void udpSocketStart() override;

  std::vector<Write> takeWrites();
  size_t writeCount();

  int32_t state = State::Ready;
  int32_t writeResult = 0;
  // Runs after each write is recorded: a peer that answers at once.
  std::function<void(const Write&)> onWrite;
  int32_t starts = 0;
  std::vector<LocalAddress> locals;
  kivo::message::holder message;

 private:
  std::mutex mutex_;
  std::vector<Write> writes_;
};

class RecordingSink final : public Rtp::Bridge::IIncomingUdpDataSink {
 public:
  struct Datagram {
    address local;
    address remote;
    std::vector<uint8_t> data;
  };
  void incomingUdpDataSinkWrite(const address& local, const address& remote, const uint8_t* data,
                                uint32_t size) override;
  std::vector<Datagram> take();

 private:
  std::mutex mutex_;
  std::vector<Datagram> got_;
};

// STUN helpers.
std::vector<uint8_t> encodePlain(const stun::message& m, bool fingerprint = true);
stun::message decodeOrFail(const std::vector<uint8_t>& bytes);
stun::message response(const stun::message& request, int32_t cls);
void addAddress(stun::message& m, uint16_t type, const address& a, bool xored);
void addText(stun::message& m, uint16_t type, const std::string& text);
void addErrorCode(stun::message& m, int32_t code, const std::string& reason);
bool hasAttribute(const stun::message& m, uint16_t type);
std::string textAttribute(const stun::message& m, uint16_t type);

// A socket over a FakeBackend in virtual time, on the test thread's loop.
class Harness {
 public:
  explicit Harness(std::vector<address> locals, int32_t kind = 1, address hint = address());
  ~Harness();

  // The STUN/TURN server record.
  static kivo::auto_ptr<Rtp::Private::UdpSocket::Server> server(const address& a, const std::string& user = "",
                                                               const std::string& password = "");
  void gather(int32_t mode, kivo::auto_ptr<Rtp::Private::UdpSocket::Server> s = {});
  // Runs n ticks of one period each; what the backend sent meanwhile.
  std::vector<FakeBackend::Write> ticks(int n);
  // Delivers a datagram as the backend's thread would.
  void receive(const address& local, const address& remote, const std::vector<uint8_t>& data);
  // Runs every message posted to the loop so far.
  void drain();
  void advanceMs(int64_t ms) { clock.advance_ms(ms); }

  platform::virtual_time clock;
  kivo::message_loop loop;
  Rtp::Private::SharedContext context;
  kivo::random::uniform::generator random;
  FakeBackend* backend = nullptr;
  RecordingSink sink;
  std::unique_ptr<Rtp::Private::UdpSocket> socket;
  int result = -1;
  int gatheredPosts = 0;
  int stateChanges = 0;

  void rearmGathering();
  void rearmStateChanged();
};

}  // namespace s13

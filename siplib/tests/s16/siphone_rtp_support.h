#pragma once
// Phone-engine accounts over the real SIP stack and real RTP sessions on
// loopback: one engine with the RTP media factory, a detector that lists
// only the loopback interface, and accounts that listen on a port of their
// own and route through a given one.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MsrpCore.h"
#include "Rtp_NetworkCommon.h"
#include "Rtp_Session.h"
#include "SiphoneRtpMedia.h"
#include "SiphoneUserAgent.h"
#include "kivo_msg_loop.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_sip_layer_transport_network.h"

namespace siphone_rtp_test {

namespace layer = kivo::network::sip::layer;
using Basic = Siphone::Private::BasicCall;

class LoopbackDetector final : public kivo::network::interface_detector_base {
 public:
  LoopbackDetector();
  kivo::network::interface_snapshot do_get_all_interfaces() override { return snapshot; }
  kivo::network::address do_get_local_address(const kivo::network::address&) override;
  bool do_is_notify_network_parameters_changed_enabled() override { return false; }
  void do_enable_notify_network_parameters_changed(bool) override {}
  void do_set_network_parameters_changed_message(kivo::auto_ptr<kivo::message>) override {}
  void do_clear_network_parameters_changed_message() override {}
  kivo::network::interface_snapshot snapshot;
};

// Counts what a stream's network receives.
class CountingSink final : public Rtp::Private::IPacketSink {
 public:
  void packetSinkWrite(bool, int32_t payloadType, uint32_t, uint32_t, uint32_t, int32_t, const uint32_t*, int32_t,
                       const uint8_t*, int32_t, const uint8_t*, int32_t, kivo::time::ntp_timestamp) override;
  size_t count();
  std::vector<int32_t> payloadTypes();

 private:
  std::mutex mutex_;
  std::vector<int32_t> types_;
};

struct Account {
  kivo::auto_ptr<Siphone::UserAgent<Siphone::Sip>> agent;
  kivo::handle2 query;
  int port = 0;
  std::string user;
};

class Phones {
 public:
  Phones();
  ~Phones();
  // An account "user" on domain "example.com" that listens on a free
  // loopback port and sends everything to `routePort`; with `relays` it has
  // an MSRP user agent for text messages in its calls; `adjust` may change
  // its settings before the account is made.
  using Adjust = std::function<void(Siphone::UserAgent<Siphone::Sip>::Settings&)>;
  Account& addAccount(const std::string& user, int routePort, const std::string& password = "",
                      const Msrp::Core::RelaySettings* relays = nullptr, const Adjust& adjust = nullptr);
  // The RTP session under a call's media session.
  static Rtp::Session& rtp(const Basic& call);
  // Puts a counting sink under the call's audio stream.
  void countAudio(const Basic& call, CountingSink& sink);
  // Sends audio from `from` until `to` counted `want` more packets.
  bool flows(const Basic& from, CountingSink& to, size_t want);
  // Sends that many packets of audio from the call, one every 20 ms.
  void send(const Basic& from, int packets);
  bool pump(const std::function<bool()>& done, int ms = 20000);

  kivo::message_loop loop;
  LoopbackDetector detector;
  kivo::network::communicator2 network;
  layer::transport_io::network_communicator io;
  Siphone::Engine engine;
  std::vector<std::unique_ptr<Account>> accounts;
};

}  // namespace siphone_rtp_test

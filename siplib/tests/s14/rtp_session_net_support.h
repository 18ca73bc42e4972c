#pragma once
// Sessions with real stream networks: an interface detector with a fixed
// list, a communicator over the platform's low-latency sockets, the media
// sockets' shared context, and parties (a media context and a session each)
// that offer and answer over loopback.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Rtp_MediaContext.h"
#include "Rtp_NetworkCommon.h"
#include "Rtp_Session.h"
#include "kivo_msg_loop.h"
#include "kivo_net_communicator2.h"
#include "kivo_random_uniform.h"

namespace rtp_session_test {

class FixedDetector final : public kivo::network::interface_detector_base {
 public:
  kivo::network::interface_snapshot snapshot;
  kivo::network::interface_snapshot do_get_all_interfaces() override { return snapshot; }
  kivo::network::address do_get_local_address(const kivo::network::address&) override { return {}; }
  bool do_is_notify_network_parameters_changed_enabled() override { return false; }
  void do_enable_notify_network_parameters_changed(bool) override {}
  void do_set_network_parameters_changed_message(kivo::auto_ptr<kivo::message>) override {}
  void do_clear_network_parameters_changed_message() override {}
};

// An interface that is up (not flagged loopback, so that it is feasible).
kivo::network::interface_description upInterface(const char* name, const char* ipv4, int32_t kind = 0);

struct NetEnvironment {
  NetEnvironment();
  ~NetEnvironment();
  kivo::message_loop loop;
  FixedDetector detector;
  kivo::shared_ptr<kivo::network::low_latency::communicator> lowLatency;
  std::unique_ptr<kivo::network::communicator2> communicator;
  Rtp::Private::SharedContext sockets;
};

// What the receiver hands the stream: payload types and payload bytes.
class CountingSink final : public Rtp::Private::IPacketSink {
 public:
  void packetSinkWrite(bool, int32_t payloadType, uint32_t, uint32_t, uint32_t ssrc, int32_t, const uint32_t*, int32_t,
                       const uint8_t*, int32_t, const uint8_t* payload, int32_t length,
                       kivo::time::ntp_timestamp) override;
  size_t count();
  std::vector<int32_t> payloadTypes();
  std::vector<uint32_t> ssrcs();

 private:
  std::mutex mutex_;
  std::vector<int32_t> types_;
  std::vector<uint32_t> ssrcs_;
};

struct Party {
  using Configure = std::function<void(Rtp::Settings&)>;
  // With `awaitCertificate` the process's DTLS certificate is made before
  // the session, otherwise the session may have to wait for it.
  Party(NetEnvironment& env, int32_t direction, const Configure& configure = {},
        int32_t desired = Rtp::Session::Media::Audio, bool awaitCertificate = true);
  ~Party();
  Rtp::Session& s() { return *session; }
  // The network of the audio stream, null without one.
  Rtp::Private::Network* audioNetwork();
  int32_t audioNetworkState();

  Rtp::MediaContext* context = nullptr;
  kivo::auto_ptr<Rtp::Session> session;
  CountingSink sink;
};

// Runs the loop until the condition holds (false after the bound).
bool pumpUntil(const std::function<bool()>& condition, int32_t ms = 20000);

// `offerer` offers, `answerer` takes the offer (and concludes the early
// session when asked) until its answer is ready; the offer, null when a step
// did not happen.
kivo::auto_ptr<kivo::sdp::session_description> offerUntilAnswerReady(Party& offerer, Party& answerer, bool conclude);

// A full exchange: `offerer` offers, `answerer` answers and concludes,
// the offerer takes the final answer. False when a step did not happen.
bool exchange(Party& offerer, Party& answerer);

}  // namespace rtp_session_test

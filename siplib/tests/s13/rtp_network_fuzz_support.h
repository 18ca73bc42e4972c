#pragma once
// A started stream network over sockets that drop what they send, for the
// fuzz targets of its receive paths: datagrams go in through the sockets as
// the socket thread would hand them over, RTCP is then read on the loop.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "Rtp_MediaContext.h"
#include "Rtp_NetworkCommon.h"
#include "Rtp_Session.h"
#include "kivo_msg_loop.h"

namespace s13fuzz {

class FuzzNetwork {
 public:
  // srtp: keyed with SDES suite 1 (fixed keys); rtcpMux: RTCP on the RTP port.
  // configure adjusts the settings before the session takes them; layers
  // are the network's security layers.
  FuzzNetwork(bool srtp, bool rtcpMux, const std::function<void(Rtp::Settings&)>& configure = {},
              const Rtp::Private::NetworkSecurityLayers& layers = {});
  ~FuzzNetwork();
  // component 1: the RTP socket, 2: the RTCP socket.
  void receive(int component, const uint8_t* data, size_t size);
  // Runs what the loop has queued (the RTCP reader).
  void drain();
  Rtp::Private::Network& network() { return *network_; }
  Rtp::Session::MediaRecord& media() { return session_->audioRecord; }
  size_t delivered() const;
  // The keys the peer protects with.
  static Rtp::Private::NetworkSrtp::Keys keys();

  struct Parts;

 private:
  kivo::message_loop loop_;
  std::unique_ptr<Parts> parts_;
  Rtp::MediaContext* context_ = nullptr;
  kivo::auto_ptr<Rtp::Session> session_;
  std::unique_ptr<Rtp::Private::Network> network_;
};

}  // namespace s13fuzz

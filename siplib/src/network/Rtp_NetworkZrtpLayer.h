#pragma once
// The ZRTP engine in a stream's RTP network: packets from the receive path,
// packets out through the stream's RTP socket, the security record and the
// SRTP context of the stream's media record, and the session's
// Multistream information.
#include "Rtp_NetworkCommon.h"
#include "Rtp_NetworkZrtp.h"

namespace Rtp::Private {

class NetworkZrtpLayer final : public INetworkZrtpLayer, private NetworkZrtp::IStream {
 public:
  // The engine takes the process's in-memory cache unless one is given.
  explicit NetworkZrtpLayer(NetworkShared& shared, Bridge::Zrtp::ICache* cache = nullptr);
  ~NetworkZrtpLayer() override;
  // For the network's security layers: layers.zrtp = NetworkZrtpLayer::factory().
  static std::function<kivo::auto_ptr<INetworkZrtpLayer>(NetworkShared&)> factory(
      Bridge::Zrtp::ICache* cache = nullptr);

  NetworkZrtp& engine() noexcept { return *engine_; }

  int32_t state() override { return int32_t(engine_->getState()); }
  void reset() override { engine_->reset(); }
  void start(bool passive) override { engine_->start(passive); }
  void setStateMessage(kivo::auto_ptr<kivo::message> m) override;
  kivo::error_stack errors() override;
  bool consumeDatagram(const kivo::network::address& local, const kivo::network::address& remote,
                       const uint8_t* data, uint32_t size) override;
  void srtpPacketDecrypted() override { engine_->mediaPacketDecrypted(); }
  kivo::string helloHashAttribute() override { return engine_->helloHashAttribute(); }

 private:
  uint32_t ssrc() override;
  void sendPacket(kivo::bytes_ref packet) override;
  void keyExchangeStarted(const uint8_t peerZid[12]) override;
  void keyExchangeFailed() override;
  void sasRelayed(uint32_t cacheFlags, const kivo::string& sas, bool verified, bool disclosed) override;
  ZrtpMultistream* multistream() override;
  void installZrtpKeys(const Result& status, std::unique_ptr<NetworkSrtp::Keys> keys) override;

  NetworkShared* shared_;
  std::unique_ptr<NetworkZrtp> engine_;
};

}  // namespace Rtp::Private

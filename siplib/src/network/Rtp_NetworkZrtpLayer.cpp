// The ZRTP engine joined to a stream's RTP network.
#include "Rtp_NetworkZrtpLayer.h"

#include "Rtp_MediaContext.h"
#include "Rtp_NetworkZrtpStatus.h"

namespace Rtp::Private {

NetworkZrtpLayer::NetworkZrtpLayer(NetworkShared& shared, Bridge::Zrtp::ICache* cache) : shared_(&shared) {
  NetworkZrtp::Dependencies d;
  d.cache = cache ? cache : &Bridge::Zrtp::MemoryCache::instance();
  d.totalHashes = &shared.session->mediaContext().zrtpTotalHashes;
  engine_ = std::make_unique<NetworkZrtp>(shared.srtp().Zrtp, shared.isAudio(), std::move(d));
  engine_->attach(*this);
}

NetworkZrtpLayer::~NetworkZrtpLayer() { engine_.reset(); }

std::function<kivo::auto_ptr<INetworkZrtpLayer>(NetworkShared&)> NetworkZrtpLayer::factory(
    Bridge::Zrtp::ICache* cache) {
  return [cache](NetworkShared& shared) { return kivo::auto_ptr<INetworkZrtpLayer>(new NetworkZrtpLayer(shared, cache)); };
}

void NetworkZrtpLayer::setStateMessage(kivo::auto_ptr<kivo::message> m) {
  engine_->watchState(engine_->getState(), std::move(m));
}

kivo::error_stack NetworkZrtpLayer::errors() {
  kivo::error_stack e;
  engine_->copyErrors(e);
  return e;
}

bool NetworkZrtpLayer::consumeDatagram(const kivo::network::address&, const kivo::network::address&,
                                       const uint8_t* data, uint32_t size) {
  return engine_->processIncomingPacket(data, size);
}

uint32_t NetworkZrtpLayer::ssrc() {
  kivo::critical_section_lock m(shared_->media->lock);
  return shared_->media->ssrc;
}

void NetworkZrtpLayer::sendPacket(kivo::bytes_ref packet) {
  if (shared_->rtpSocket) shared_->rtpSocket->sendData(packet.data(), uint32_t(packet.size()));
}

void NetworkZrtpLayer::keyExchangeStarted(const uint8_t peerZid[12]) {
  SessionRecords::MediaRecord& media = *shared_->media;
  kivo::critical_section_lock m(media.lock);
  media.security.reset();
  media.security.state = SessionRecords::SecurityStatus::KeyExchange;
  media.security.keyExchange = KeyExchange::Zrtp;
  std::memcpy(media.security.remoteZid, peerZid, 12);
}

void NetworkZrtpLayer::keyExchangeFailed() {
  SessionRecords::MediaRecord& media = *shared_->media;
  kivo::critical_section_lock m(media.lock);
  if (media.security.keyExchange == KeyExchange::Zrtp) media.security.reset();
}

void NetworkZrtpLayer::sasRelayed(uint32_t cacheFlags, const kivo::string& sas, bool verified, bool disclosed) {
  SessionRecords::MediaRecord& media = *shared_->media;
  kivo::critical_section_lock m(media.lock);
  media.security.flags = cacheFlags;
  media.security.confirmInfo.text = sas;
  media.security.confirmInfo.verified = verified;
  media.security.confirmInfo.disclosed = disclosed;
  media.security.confirmInfo.valid = true;
}

ZrtpMultistream* NetworkZrtpLayer::multistream() { return &shared_->session->zrtpMultistream; }

void NetworkZrtpLayer::installZrtpKeys(const Result& status, std::unique_ptr<NetworkSrtp::Keys> keys) {
  SessionRecords::MediaRecord& media = *shared_->media;
  kivo::critical_section_lock m(media.lock);
  writeZrtpSecurityStatus(media.security, status);
  media.srtp.reset(new NetworkSrtp(std::move(*keys), shared_->srtp().IgnoreRfc7714Errata4938, media.tag));
}

}  // namespace Rtp::Private

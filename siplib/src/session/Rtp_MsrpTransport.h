#pragma once
// The text-message stream's transport on the MSRP layer: the session's view
// of an MSRP session (states, local path, one-shot notices, chunks and
// results) and of the account's MSRP user agent that makes them. Paths
// cross as URI texts; the MSRP layer's own URI form is the one compared.
#include "Rtp_Session.h"

namespace Msrp::Core {
class Session;
class UserAgent;
}  // namespace Msrp::Core

namespace Rtp::Private {

class MsrpTransport final : public IMsrpSession {
 public:
  explicit MsrpTransport(kivo::auto_ptr<Msrp::Core::Session> session);
  ~MsrpTransport() override;

  int32_t state() override;
  // The port and address of the first URI of our path: where the peer (or
  // its relay) reaches us, which is our relay when we use one.
  uint16_t localPort() override;
  kivo::network::address localAddress() override;
  kivo::array<kivo::string> localPath() override;

  void setStateCallback(kivo::auto_ptr<kivo::message> m) override;
  void setTrafficCallback(kivo::auto_ptr<kivo::message> m) override;
  void setChangeMessage(kivo::auto_ptr<kivo::message> m) override;
  void setAcceptTypes(const kivo::array<kivo::mime::content_type>& types) override;
  kivo::auto_ptr<Msrp::Core::TransactionResult> nextResult() override;
  kivo::auto_ptr<Msrp::Core::Chunk> nextChunk() override;
  void refuse(kivo::string_ref messageId) override;
  // Without a success report: the status of a message comes from its
  // SEND's response; a failure still comes back as a REPORT.
  kivo::string send(const Msrp::Core::Chunk& chunk) override;
  kivo::array<kivo::string> peerPath() override;
  void listen(const kivo::array<kivo::string>& path) override;
  void connect(const kivo::array<kivo::string>& path) override;

  Msrp::Core::Session& msrp() const noexcept { return *session_; }

 private:
  kivo::auto_ptr<Msrp::Core::Session> session_;
};

// The account's MSRP user agent as the session's MSRP core. It must outlive
// the RTP sessions given it; the MSRP sessions it made keep their shared
// connection alive by themselves.
class MsrpTransportCore final : public IMsrpCore {
 public:
  // Incoming files go to `storage`; none refuses them.
  explicit MsrpTransportCore(Msrp::Core::UserAgent& agent, Msrp::BinaryMessage::StorageProvider* storage = nullptr);
  ~MsrpTransportCore() override;

  bool parseUri(kivo::string_ref text, kivo::string& uri) override;
  kivo::auto_ptr<IMsrpSession> createSession() override;
  Msrp::BinaryMessage::StorageProvider* binaryStorage() override { return storage_; }

 private:
  Msrp::Core::UserAgent& agent_;
  Msrp::BinaryMessage::StorageProvider* storage_;
};

}  // namespace Rtp::Private

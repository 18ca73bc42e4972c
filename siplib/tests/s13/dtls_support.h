#pragma once
// Helpers of the DTLS-SRTP tests: certificates made by the openssl tool,
// fingerprints, and the other end of the handshake as our own DTLS client
// or server driven in memory against a stream network's RTP or RTCP socket.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kivo_protocol_tls_client_key_exchange.h"
#include "kivo_protocol_tls_clients.h"
#include "kivo_protocol_tls_server2.h"
#include "kivo_public_key_cryptography_pem.h"
#include "kivo_sdp.h"
#include "rtp_network_support.h"

namespace s13dtls {

namespace tls = kivo::protocol::tls;
using Pem = kivo::public_key_cryptography::pem::binary_data;

// A self-signed certificate with its key, made once per process.
struct Credential {
  std::string certPath, keyPath;
  kivo::shared_ptr<Pem> pem;
  kivo::shared_ptr<tls::private_certificate> certificate;
  std::vector<uint8_t> der;  // the certificate
};
// "ec" (P-256), "ec2" (another P-256), "rsa" (2048 bits); null when the
// openssl tool is missing or failed.
const Credential* credential(const std::string& name);

// A whole file's bytes (empty when it cannot be read).
std::string readText(const std::string& path);

// The fingerprint of the SDP: hash name, upper-case hex of the DER.
kivo::sdp::fingerprint fingerprintOf(const std::vector<uint8_t>& der, int32_t hash = 6);

// Our DTLS client or server as the peer of a network, on the test thread's
// loop: its datagrams go into the harness's socket of the component; the
// network's datagrams come in through take().
class Peer {
 public:
  // role 1: client (the network is the server), 2: server.
  // serverHelloProfiles (server role): what its ServerHello names instead
  // of its own choice, to script a misbehaving server.
  Peer(s13::NetworkHarness& h, int component, int role, const Credential& own,
       std::vector<uint16_t> profiles = {0x0001}, const std::vector<uint16_t>* serverHelloProfiles = nullptr);
  ~Peer();

  // Hands the network's datagrams sent on this component to the peer, and
  // continues the peer's handshake at its stops. True when something moved.
  bool step();
  bool connected() const;
  bool failed() const;
  // The keys the peer derives (from its own view: local is the peer's).
  Rtp::Private::NetworkSrtp::Keys keys(uint32_t suite) const;
  std::string errors() const;
  // The client's certificate chain the server received (server role).
  const kivo::array<kivo::array<uint8_t>>* clientChain() const;
  int role() const { return role_; }
  // A client that answers a certificate request with an empty list.
  bool presentCertificate = true;

  std::unique_ptr<tls::client2> client;
  std::unique_ptr<tls::server2::server> server;

 private:
  s13::NetworkHarness& h_;
  int component_;
  int role_;
  kivo::shared_ptr<tls::private_certificate> own_;
  tls::background_key_exchange runner_;
  tls::client_pipe appOut_, netOut_;
  tls::record::byte_queue plainOut_, serverNetOut_;
  bool continued_ = false;
};

// Runs the loop and the peers until done() or 20 s of real time; the
// network's loop, the peers' background work and the datagrams between
// them all move in here.
bool pumpUntil(s13::NetworkHarness& h, const std::vector<Peer*>& peers, const std::function<bool()>& done);

}  // namespace s13dtls

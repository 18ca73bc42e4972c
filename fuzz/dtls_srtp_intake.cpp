// fuzz-label: s13
// fuzz-sources: siplib/tests/s13/rtp_network_fuzz_support.cpp
// link: siplib
// Datagrams into the sockets of stream networks whose DTLS-SRTP layer is in
// each of its states: Inactive, Passive (our DTLS servers wait for a
// ClientHello), Key Exchange in Progress (our DTLS clients wait for the
// server's flight) and Error. The first byte picks the network and the
// socket, the rest is the datagram. Nothing crashes, a DTLS record never
// reaches the RTP path, and no keys appear from forged input.
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "Rtp_MediaCertificate.h"
#include "Rtp_NetworkDtls.h"
#include "rtp_network_fuzz_support.h"

namespace {

using Rtp::Private::INetworkDtlsLayer;
using Rtp::Private::NetworkDtls;

struct Target {
  s13fuzz::FuzzNetwork* network = nullptr;
  NetworkDtls* dtls = nullptr;
  int32_t wanted = INetworkDtlsLayer::Inactive;
};

// Puts the layer back into the state the target stands for.
void restore(Target& t) {
  if (t.dtls->state() == t.wanted) return;
  t.dtls->stop();
  kivo::sdp::fingerprint peer;
  peer.hash_function = "sha-256";
  peer.value = "00";
  if (t.wanted == INetworkDtlsLayer::Passive) t.dtls->start(NetworkDtls::Mode::Passive, peer);
  if (t.wanted == INetworkDtlsLayer::KeyExchangeInProgress) t.dtls->start(NetworkDtls::Mode::Active, peer);
  if (t.wanted == INetworkDtlsLayer::Error) t.dtls->start(NetworkDtls::Mode::Active, peer);  // no certificate
  t.network->drain();
}

Target make(int32_t wanted, bool withCertificate) {
  // RSA key exchange only: a ClientHello is answered at once, without key
  // work on the thread pool that could still run when the process ends.
  static const auto certificate =
      Rtp::MediaCertificate::make(Rtp::MediaCertificate::KeyKind{0, 1024}, int64_t(std::time(nullptr)));
  if (!certificate) std::abort();
  Target t;
  t.wanted = wanted;
  Rtp::Private::NetworkSecurityLayers layers;
  NetworkDtls** slot = &t.dtls;
  layers.dtls = [slot](Rtp::Private::NetworkShared& shared) {
    auto p = NetworkDtls::create(shared);
    *slot = static_cast<NetworkDtls*>(p.get());
    return p;
  };
  t.network = new s13fuzz::FuzzNetwork(
      false, false,
      [&](Rtp::Settings& s) {
        if (withCertificate) s.Srtp.Outgoing.Dtls.Certificate = certificate;
        for (auto& suite : s.Srtp.Outgoing.Dtls.TlsOptions.cipher_suites)
          suite.enabled = suite.name == kivo::string("TLS_RSA_WITH_AES_128_CBC_SHA") ||
                          suite.name == kivo::string("TLS_RSA_WITH_AES_128_GCM_SHA256");
      },
      layers);
  restore(t);
  if (t.dtls->state() != wanted) std::abort();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  static Target targets[4] = {make(INetworkDtlsLayer::Inactive, true), make(INetworkDtlsLayer::Passive, true),
                              make(INetworkDtlsLayer::KeyExchangeInProgress, true),
                              make(INetworkDtlsLayer::Error, false)};
  Target& t = targets[data[0] % 4];
  const int component = (data[0] & 4) ? 2 : 1;
  const uint8_t* datagram = data + 1;
  const size_t length = size - 1;
  const size_t before = t.network->delivered();
  t.network->receive(component, datagram, length);
  t.network->drain();
  // A DTLS record is consumed whatever the state; nothing keys the stream.
  if (NetworkDtls::isDtlsRecord(datagram, uint32_t(length)) && t.network->delivered() != before) std::abort();
  {
    kivo::critical_section_lock m(t.network->media().lock);
    if (t.network->media().srtp) std::abort();
  }
  restore(t);
  return 0;
}

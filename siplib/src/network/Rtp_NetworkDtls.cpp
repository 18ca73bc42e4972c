// DTLS-SRTP key exchange of a stream network: roles, options from the RTP
// settings, datagram transport between the sockets and the DTLS objects,
// the fingerprint check, the exporter keys and their rank-gated
// installation.
#include "Rtp_NetworkDtls.h"

#include <utility>

#include "RtpText.h"
#include "Rtp_MediaCertificate.h"
#include "Rtp_SessionCommon.h"
#include "kivo_hash_computer.h"
#include "kivo_incident.h"
#include "kivo_msg_loop.h"
#include "kivo_net_tls_options.h"
#include "kivo_protocol_tls_client_key_exchange.h"
#include "kivo_protocol_tls_clients.h"
#include "kivo_protocol_tls_public_key_cryptography.h"
#include "kivo_protocol_tls_server2.h"
#include "kivo_srtp_suites.h"

namespace Rtp::Dtls {

kivo::string_ref Error::Domain::name() const { return "DTLS"; }

void Error::Domain::describe(int32_t code, kivo::string& out) const {
  static const char* const texts[] = {"None", "Missing Private Certificate", "Certificate Fingerprint Mismatch",
                                      "Bad Srtp Profile", "Dtls Error"};
  out.append(code >= 0 && code <= 4 ? texts[code] : "Unknown Error Code");
}

const Error::Domain& Error::domain() noexcept {
  static const Domain d;
  return d;
}

}  // namespace Rtp::Dtls

namespace Rtp::Private {

namespace tls = kivo::protocol::tls;
using DtlsQueue = ThreadSafeSharedQueue<kivo::array<uint8_t>>;

namespace {

// Higher replaces lower: None 1, Sdes 2, Dtls 3, Zrtp 4.
int32_t dtlsRank(int32_t method) noexcept {
  switch (method) {
    case KeyExchange::None: return 1;
    case KeyExchange::Sdes: return 2;
    case KeyExchange::Dtls: return 3;
    case KeyExchange::Zrtp: return 4;
    default: return 0;
  }
}

// The DTLS-SRTP protection profile of an SRTP suite (RFC 5764, RFC 7714);
// 0 for suites that have none.
uint16_t profileOfSuite(kivo::srtp::crypto_suite s) noexcept {
  switch (s) {
    case kivo::srtp::crypto_suite::aes_cm_128_hmac_sha1_80: return 0x0001;
    case kivo::srtp::crypto_suite::aes_cm_128_hmac_sha1_32: return 0x0002;
    case kivo::srtp::crypto_suite::aead_aes_128_gcm: return 0x0007;
    case kivo::srtp::crypto_suite::aead_aes_256_gcm: return 0x0008;
    default: return 0;
  }
}

uint32_t suiteOfProfile(uint16_t profile) noexcept {
  switch (profile) {
    case 0x0001: return 1;
    case 0x0002: return 2;
    case 0x0007: return 7;
    case 0x0008: return 8;
    default: return 0;
  }
}

// A bad_certificate alert the server raised itself (a received alert has
// no note), which it does for an empty client certificate list.
bool refusedClientCertificate(const kivo::error_stack& errors) noexcept {
  for (const kivo::error_entry& e : errors)
    if (e.domain == &tls::alert_description::domain() && e.code == tls::alert_description::bad_certificate &&
        !e.note.empty())
      return true;
  return false;
}

kivo::string fingerprintText(const kivo::sdp::fingerprint& f) { return kivo::format("%{}:%{}", f.hash_function, f.value); }

// The client options from the settings' DTLS section (the server's are
// derived from them); with the server's certificate, only the suites it
// can sign for.
tls::client2_options dtlsOptions(const Settings::Srtp_::Dtls_& dtls, const tls::private_certificate* ours) {
  tls::client2_options o = kivo::network::make_client2_options(dtls.TlsOptions);
  if (o.min_version < tls::tls_1_1) o.min_version = tls::tls_1_1;
  if (o.max_version < tls::tls_1_1) o.max_version = tls::tls_1_1;
  kivo::array<tls::cipher_suite> kept;
  for (const tls::cipher_suite& s : o.cipher_suites) {
    const tls::cipher_suite_info info = tls::cipher_suite_info::lookup(s, tls::tls_1_2);
    if (info.bulk_cipher == tls::bulk_rc4_128) continue;
    if (info.uses_ecdhe() && o.elliptic_curves.empty()) continue;
    if (ours && ours->can_sign_rsa() && !ours->can_sign_ecdsa() && info.key_exchange == tls::kx_ecdhe_ecdsa) continue;
    if (ours && ours->can_sign_ecdsa() &&
        (info.key_exchange == tls::kx_rsa || info.key_exchange == tls::kx_dhe_rsa ||
         info.key_exchange == tls::kx_ecdhe_rsa))
      continue;
    kept.push_back(s);
  }
  o.cipher_suites = std::move(kept);
  o.srtp_protection_profiles.clear();
  for (const kivo::choice& c : dtls.CipherSuites) {
    if (!c.enabled) continue;
    kivo::srtp::crypto_suite suite = kivo::srtp::crypto_suite::none;
    if (!kivo::srtp::parse_crypto_suite(suite, c.name.ref())) continue;
    if (const uint16_t p = profileOfSuite(suite)) o.srtp_protection_profiles.push_back(p);
  }
  o.min_rsa_modulus_size_in_bits = dtls.TlsOptions.min_rsa_modulus_size_in_bits;
  o.min_dh_modulus_size_in_bits = dtls.TlsOptions.min_dh_modulus_size_in_bits;
  return o;
}

}  // namespace

// ---- endpoint

struct NetworkDtls::DtlsEndpoint {
  explicit DtlsEndpoint(bool isRtcp) : rtcp(isRtcp), incoming(kivo::make_shared<DtlsQueue::Shared>()), sink(incoming) {
    incoming->target = kivo::message_loop::get_multi_thread_context();
  }
  ~DtlsEndpoint() {
    reset();
    DtlsQueue::detach(*incoming);
  }

  // Deletes the DTLS objects and what they negotiated; drops what waits in
  // the incoming queue.
  void reset() {
    client.reset();
    runner.reset();
    server.reset();
    events.cancel_all();
    clientState = 0;
    serverState = 0;
    profiles.clear();
    mki.clear();
    clientApplication = tls::client_pipe();
    clientNetwork = tls::client_pipe();
    serverPlaintext.clear();
    serverNetwork.clear();
    kivo::critical_section_lock lock(incoming->lock);
    incoming->readCount = incoming->writeCount;
    incoming->wakeUpWanted = false;
  }
  bool hasObject() const noexcept { return bool(client) || bool(server); }
  // The object's state as it is and as last seen by its handler.
  bool connected() const noexcept {
    if (client) return clientState == 5 && client->engine().state() == 5;
    if (server) return serverState == tls::server2::server::connected && server->state() == serverState;
    return false;
  }

  bool rtcp;
  kivo::auto_ptr<tls::background_key_exchange> runner;
  kivo::auto_ptr<tls::client2> client;
  kivo::auto_ptr<tls::server2::server> server;
  int32_t clientState = 0;
  int32_t serverState = 0;
  kivo::array<uint16_t> profiles;
  kivo::array<uint8_t> mki;
  tls::client_pipe clientApplication, clientNetwork;
  tls::record::byte_queue serverPlaintext, serverNetwork;
  kivo::shared_ptr<DtlsQueue::Shared> incoming;
  DtlsQueue::Sink sink;
  // The client's state changes, posted from its callback.
  kivo::message::source events;
  kivo::array<kivo::array<uint8_t>> taken;
};

// ---- names

const char* NetworkDtls::stateText(int32_t state) noexcept {
  switch (state) {
    case Inactive: return "Inactive";
    case Passive: return "Passive";
    case KeyExchangeInProgress: return "Key Exchange in Progress";
    case Finished: return "Finished";
    case Error: return "Error";
    default: return "!!!";
  }
}

const char* NetworkDtls::modeText(int32_t mode) noexcept {
  switch (mode) {
    case Mode::Unspecified: return "Unspecified";
    case Mode::Active: return "Active";
    case Mode::Passive: return "Passive";
    default: return "!!!";
  }
}

bool NetworkDtls::isDtlsRecord(const uint8_t* data, uint32_t size) noexcept {
  if (size < 13 || !tls::is_record_content_type(data[0])) return false;
  const tls::protocol_version v{data[1], data[2]};
  if (v != tls::dtls_1_0_wire && v != tls::dtls_1_2_wire && v != tls::tls_1_1 && v != tls::tls_1_2) return false;
  return (uint32_t(data[11]) << 8 | data[12]) <= size - 13;
}

// ---- construction

kivo::auto_ptr<INetworkDtlsLayer> NetworkDtls::create(NetworkShared& shared) {
  return kivo::auto_ptr<INetworkDtlsLayer>(new NetworkDtls(shared));
}

NetworkDtls::NetworkDtls(NetworkShared& shared)
    : shared_(&shared), rtp_(new DtlsEndpoint(false)), rtcp_(new DtlsEndpoint(true)) {
  logSource_ = shared.media->tag;
  logSource_.append("Dtls");
  for (DtlsEndpoint* e : {rtp_.get(), rtcp_.get()})
    e->incoming->drain = [this, e](DtlsQueue::Shared&) { dtlsTransportIncoming(e); };

  const auto& pem = shared.srtp().Dtls.Certificate;
  if (!pem) return;
  const kivo::array<uint8_t>* certificateBytes = nullptr;
  for (const auto& block : *pem)
    if (kivo::equals_ignore_case(block.label.ref(), "CERTIFICATE")) {
      certificateBytes = &block.data;
      break;
    }
  if (!certificateBytes) return;
  kivo::shared_ptr<tls::private_certificate> c = MediaCertificate::credentialOf(pem);
  if (!c->is_usable()) return;
  certificate_ = std::move(c);
  kivo::hash::computer sha256(kivo::hash::algorithm::sha256);
  sha256.put(certificateBytes->ref());
  ours_ = kivo::sdp::fingerprint(int32_t(kivo::hash::algorithm::sha256), sha256.finish());
}

NetworkDtls::~NetworkDtls() {
  watcher_.reset();
  rtp_.reset();
  rtcp_.reset();
}

// ---- reads

int32_t NetworkDtls::state() {
  kivo::critical_section_lock l(lock_);
  return state_;
}

int32_t NetworkDtls::mode() {
  kivo::critical_section_lock l(lock_);
  return mode_;
}

int32_t NetworkDtls::role() {
  if (rtp_->client) return Mode::Active;
  if (rtp_->server) return Mode::Passive;
  return Mode::Unspecified;
}

void NetworkDtls::appendObjectErrors(kivo::error_stack& out) const {
  for (const DtlsEndpoint* e : {rtp_.get(), rtcp_.get()}) {
    if (e->client) e->client->engine().get_errors(out);
    if (e->server) out.append(e->server->errors());
  }
}

kivo::error_stack NetworkDtls::errors() {
  kivo::error_stack out;
  {
    kivo::critical_section_lock l(lock_);
    out.append(errors_);
  }
  appendObjectErrors(out);
  return out;
}

const char* NetworkDtls::channelOf(const DtlsEndpoint& e) const noexcept { return e.rtcp ? "Rtcp" : "Rtp"; }

// ---- recognition (socket threads)

bool NetworkDtls::consumeDatagram(int32_t component, const kivo::network::address&, const kivo::network::address&,
                                  const uint8_t* data, uint32_t size) {
  return component == 2 ? incomingRtcp(data, size) : incomingRtp(data, size);
}

bool NetworkDtls::incomingRtp(const uint8_t* data, uint32_t size) { return incoming(*rtp_, data, size); }
bool NetworkDtls::incomingRtcp(const uint8_t* data, uint32_t size) { return incoming(*rtcp_, data, size); }

bool NetworkDtls::incoming(DtlsEndpoint& e, const uint8_t* data, uint32_t size) {
  if (!isDtlsRecord(data, size)) return false;
  kivo::critical_section_lock l(lock_);
  if (state_ != Inactive && state_ != Error)
    e.sink.privateWrite(kivo::array<uint8_t>(kivo::array_const_ref<uint8_t>(data, int32_t(size))));
  return true;
}

// ---- control (loop)

void NetworkDtls::setStateMessage(kivo::auto_ptr<kivo::message> m) { watcher_.set(std::move(m)); }

void NetworkDtls::resetEndpoints() {
  rtp_->reset();
  rtcp_->reset();
}

void NetworkDtls::stop() {
  watcher_.reset();
  kivo::critical_section_lock l(lock_);
  setStateLocked(Inactive);
}

void NetworkDtls::start(int32_t mode, const kivo::sdp::fingerprint& peer) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logSource_); r.entry) {
    r.append_message("Rtp::Private::NetworkDtls::start");
    r.add_field("State", stateText(state()));
    r.add_field("Desired Mode", modeText(mode));
    r.add_field("Their Fingerprint (SDP)", fingerprintText(peer));
  }
  {
    kivo::critical_section_lock l(lock_);
    // A running or finished exchange is not restarted.
    if (state_ != Inactive && state_ != Passive) return;
    mode_ = mode;
  }
  resetEndpoints();
  theirs_ = peer;
  if (!certificate_) {
    reportError(Dtls::Error::MissingPrivateCertificate, KIVO_HERE, "No usable private certificate.");
    return;
  }
  bool rtcpMux = false;
  {
    kivo::critical_section_lock c(shared_->ctrl.lock);
    rtcpMux = shared_->ctrl.rtcpMux != 0;
  }
  if (mode == Mode::Active) {
    setState(KeyExchangeInProgress);
    startClient(*rtp_);
    if (!rtcpMux) startClient(*rtcp_);
  } else {
    setState(Passive);
    startServer(*rtp_);
    if (!rtcpMux) startServer(*rtcp_);
  }
}

void NetworkDtls::startClient(DtlsEndpoint& e) {
  // The suite's authentication is the server's certificate, not ours: a
  // client with an EC key still offers the RSA suites of a server with an
  // RSA certificate.
  const tls::client2_options options = dtlsOptions(shared_->srtp().Dtls, nullptr);
  e.runner.reset(new tls::background_key_exchange());
  e.client.reset(new tls::client2(tls::handshake::transport_dtls, {}, e.runner.get()));
  e.client->connect_pipes(&e.clientApplication, &e.clientNetwork);
  DtlsEndpoint* p = &e;
  e.clientNetwork.changed = [this, p] { dtlsTransportOutgoing(p); };
  e.client->engine().set_state_changed([this, p] {
    p->events.post(kivo::make_fun_message(KIVO_HERE, &NetworkDtls::dtlsClientStateChanged, this, p));
  });
  {
    kivo::critical_section_lock lock(e.incoming->lock);
    e.incoming->wakeUpWanted = true;
  }
  e.client->start(options);
}

void NetworkDtls::startServer(DtlsEndpoint& e) {
  const tls::client2_options c = dtlsOptions(shared_->srtp().Dtls, certificate_.get());
  tls::server2::options o;
  o.min_version = c.min_version;
  o.max_version = c.max_version;
  o.cipher_suites = c.cipher_suites;
  for (tls::named_curve curve : c.elliptic_curves) o.elliptic_curves.push_back(uint16_t(curve));
  for (uint16_t p : c.srtp_protection_profiles) o.srtp_profiles.push_back(tls::cipher_suite::from_value(p));
  o.min_rsa_modulus_size_in_bits = c.min_rsa_modulus_size_in_bits;
  o.min_dh_modulus_size_in_bits = c.min_dh_modulus_size_in_bits;
  o.certificates[kivo::string("*")] = certificate_;
  o.request_client_certificate = true;
  o.handshake_timeout = 15000;
  e.server.reset(new tls::server2::server(tls::handshake::transport_dtls, {}));
  e.server->plaintext_out = &e.serverPlaintext;
  e.server->network_out = &e.serverNetwork;
  DtlsEndpoint* p = &e;
  e.serverNetwork.changed = [this, p] { dtlsTransportOutgoing(p); };
  e.server->set_state_changed(kivo::make_fun_message(KIVO_HERE, &NetworkDtls::dtlsServerStateChanged, this, p));
  {
    kivo::critical_section_lock lock(e.incoming->lock);
    e.incoming->wakeUpWanted = true;
  }
  e.server->start(o);
}

// ---- datagrams

void NetworkDtls::dtlsTransportOutgoing(DtlsEndpoint* e) {
  int32_t count = 0;
  UdpSocket* socket = e->rtcp ? shared_->rtcpSocket.get() : shared_->rtpSocket.get();
  if (e->client) {
    while (!e->clientNetwork.data.empty()) {
      const kivo::array<uint8_t> d = e->clientNetwork.data.take_front();
      if (socket) socket->sendData(d.data(), uint32_t(d.size()));
      ++count;
    }
  } else {
    while (!e->serverNetwork.empty()) {
      const kivo::array<uint8_t> d = e->serverNetwork.take();
      if (socket) socket->sendData(d.data(), uint32_t(d.size()));
      ++count;
    }
  }
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logSource_); r.entry) {
    r.append_message(e->client ? "Rtp::Private::NetworkDtls::dtlsClientTransportOutgoing"
                               : "Rtp::Private::NetworkDtls::dtlsServerTransportOutgoing");
    r.append_message("\nSending DTLS packets.");
    r.add_field("State", stateText(state()));
    r.add_field("Channel", channelOf(*e));
    if (e->client)
      r.add_field("Client State", tls::client2_state_text(e->client->engine().state()));
    else if (e->server)
      r.add_field("Server State", tls::server2::server::state_name(e->server->state()));
    r.add_field("Outgoing Packet Count", count);
  }
}

void NetworkDtls::dtlsTransportIncoming(DtlsEndpoint* e) {
  e->taken.clear();
  DtlsQueue::takeAll(*e->incoming, e->taken);
  if (e->taken.empty() || !e->hasObject()) {
    e->taken.clear();
    return;
  }
  const int32_t count = e->taken.size();
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logSource_); r.entry) {
    r.append_message(e->client ? "Rtp::Private::NetworkDtls::dtlsClientTransportIncoming"
                               : "Rtp::Private::NetworkDtls::dtlsServerTransportIncoming");
    r.append_message("\nReceived DTLS packets.");
    r.add_field("State", stateText(state()));
    r.add_field("Channel", channelOf(*e));
    if (e->client)
      r.add_field("Client State", tls::client2_state_text(e->client->engine().state()));
    else
      r.add_field("Server State", tls::server2::server::state_name(e->server->state()));
    r.add_field("Incoming Packet Count", count);
  }
  if (e->client) {
    tls::client_pipe& in = e->client->engine().network_input();
    for (auto& d : e->taken) in.data.push_back(std::move(d));
    e->taken.clear();
    in.changed();
  } else {
    for (auto& d : e->taken) e->server->network_in.push(std::move(d));
    e->taken.clear();
    e->server->network_in.signal();
  }
}

// ---- the DTLS objects' states

void NetworkDtls::dtlsClientStateChanged(DtlsEndpoint* e) {
  if (!e->client) return;
  tls::handshake_engine& engine = e->client->engine();
  const int32_t cs = engine.state();
  if (cs == e->clientState) return;  // seen already (changes are posted one by one)
  e->clientState = cs;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logSource_); r.entry) {
    r.append_message("Rtp::Private::NetworkDtls::dtlsClientStateChanged");
    r.add_field("State", stateText(state()));
    r.add_field("Channel", channelOf(*e));
    r.add_field("Client State", tls::client2_state_text(cs));
  }
  switch (cs) {
    case 2: dtlsTransportIncoming(e); break;
    case 3:
      if (verifyTheirFingerprint(engine.server_certificates())) {
        if (const tls::handshake::server_hello* hello = engine.server_hello()) {
          e->profiles = hello->extensions.srtp_profiles;
          e->mki = hello->extensions.srtp_mki;
        }
        if (engine.certificate_request() && engine.set_client_certificate_allowed())
          engine.set_client_certificate(certificate_);
        engine.continue_handshake();
      } else {
        engine.abort_with_alert(tls::alert::fatal(tls::alert_description::bad_certificate), KIVO_HERE,
                                "Certificate fingerprint mismatch.");
        reportError(Dtls::Error::CertificateFingerprintMismatch, KIVO_HERE, "Certificate fingerprint mismatch.");
      }
      break;
    case 5: dtlsConnected(); break;
    case 6:
      if (state() != Finished) reportError(Dtls::Error::DtlsError, KIVO_HERE, "DTLS client disconnected.");
      break;
    case 7: reportError(Dtls::Error::DtlsError, KIVO_HERE, "DTLS client failed."); break;
    default: break;
  }
}

void NetworkDtls::dtlsServerStateChanged(DtlsEndpoint* e) {
  if (!e->server) return;
  using S = tls::server2::server;
  S& server = *e->server;
  server.set_state_changed(kivo::make_fun_message(KIVO_HERE, &NetworkDtls::dtlsServerStateChanged, this, e));
  const int32_t ss = server.state();
  if (ss == e->serverState) return;
  e->serverState = ss;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logSource_); r.entry) {
    r.append_message("Rtp::Private::NetworkDtls::dtlsServerStateChanged");
    r.add_field("State", stateText(state()));
    r.add_field("Channel", channelOf(*e));
    r.add_field("Server State", S::state_name(ss));
  }
  switch (ss) {
    case S::waiting_for_client_hello: dtlsTransportIncoming(e); break;
    case S::waiting_for_client_finished: {
      kivo::critical_section_lock l(lock_);
      if (state_ == Passive) setStateLocked(KeyExchangeInProgress);
      break;
    }
    case S::received_client_finished:
      if (verifyTheirFingerprint(server.client_certificate_chain())) {
        if (const tls::handshake::server_hello* hello = server.server_hello()) {
          e->profiles = hello->extensions.srtp_profiles;
          e->mki = hello->extensions.srtp_mki;
        }
        server.finish_handshake();
      } else {
        server.abort_handshake(tls::alert::fatal(tls::alert_description::bad_certificate), KIVO_HERE,
                               "Certificate fingerprint mismatch.");
        reportError(Dtls::Error::CertificateFingerprintMismatch, KIVO_HERE, "Certificate fingerprint mismatch.");
      }
      break;
    case S::connected: dtlsConnected(); break;
    case S::disconnected:
      if (state() != Finished) reportError(Dtls::Error::DtlsError, KIVO_HERE, "DTLS server disconnected.");
      break;
    case S::error:
      // The server refuses a client that sent no certificate before it
      // stops for our check; that is the peer failing the same check.
      if (refusedClientCertificate(server.errors()))
        reportError(Dtls::Error::CertificateFingerprintMismatch, KIVO_HERE, "The peer presented no certificate.");
      else
        reportError(Dtls::Error::DtlsError, KIVO_HERE, "DTLS server failed.");
      break;
    default: break;
  }
}

bool NetworkDtls::verifyTheirFingerprint(const kivo::array<kivo::array<uint8_t>>* chain) {
  kivo::sdp::fingerprint seen;
  bool match = false;
  if (chain && !chain->empty()) {
    const int32_t algorithm = theirs_.hash_algorithm();
    kivo::hash::computer h(algorithm);
    h.put((*chain)[0].ref());
    const kivo::array_const_ref<uint8_t> digest = h.finish();
    if (algorithm != 0 && !digest.empty()) {
      seen = kivo::sdp::fingerprint(algorithm, digest);
      // The whole digest, byte for byte: the SDP value must be upper case.
      match = kivo::equals_ignore_case(seen.hash_function.ref(), theirs_.hash_function.ref()) &&
              seen.value == theirs_.value;
    }
  }
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logSource_); r.entry) {
    r.append_message("Rtp::Private::NetworkDtls::verifyTheirFingerprint (exit)");
    r.add_field("Their Fingerprint (DTLS)", fingerprintText(seen));
    r.add_field("Their Fingerprint (SDP)", fingerprintText(theirs_));
    r.add_field("Their Fingerprints Match", match ? "Yes" : "No");
  }
  return match;
}

void NetworkDtls::dtlsConnected() {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logSource_); r.entry) {
    r.append_message("Rtp::Private::NetworkDtls::dtlsConnected");
    r.add_field("State", stateText(state()));
  }
  {
    // Keys only come from a run that has neither failed nor finished.
    const int32_t s = state();
    if (s != Passive && s != KeyExchangeInProgress) return;
  }
  if (!rtp_->connected()) return;
  const bool withRtcp = rtcp_->hasObject();
  if (withRtcp && !rtcp_->connected()) return;

  if (rtp_->profiles.size() != 1 ||
      (withRtcp && (rtcp_->profiles.size() != 1 || rtcp_->profiles[0] != rtp_->profiles[0]))) {
    reportError(Dtls::Error::BadSrtpProfile, KIVO_HERE, "Not exactly one common SRTP protection profile.");
    return;
  }
  const uint32_t suite = suiteOfProfile(rtp_->profiles[0]);
  if (suite == 0) {
    reportError(Dtls::Error::BadSrtpProfile, KIVO_HERE,
                kivo::format("Unusable SRTP protection profile %{}.", int32_t(rtp_->profiles[0])));
    return;
  }
  const kivo::srtp::suite_parameters params = kivo::srtp::suite_parameters_of(kivo::srtp::crypto_suite(int32_t(suite)));
  static constexpr char label[] = "EXTRACTOR-dtls_srtp";
  const kivo::array_const_ref<uint8_t> labelBytes(reinterpret_cast<const uint8_t*>(label), int32_t(sizeof label - 1));

  // Client write key, server write key, client write salt, server write
  // salt; moved (not copied) into the key records.
  auto keysOf = [&](DtlsEndpoint& e) {
    NetworkSrtp::Keys k;
    k.suite = suite;
    k.srtpLifetime = int64_t(params.srtp_lifetime);
    k.srtcpLifetime = int64_t(params.srtcp_lifetime);
    k.keyDerivationRate = 0;
    kivo::array<uint8_t> clientKey, serverKey, clientSalt, serverSalt;
    clientKey.resize(int32_t(params.master_key_length));
    serverKey.resize(int32_t(params.master_key_length));
    clientSalt.resize(int32_t(params.master_salt_length));
    serverSalt.resize(int32_t(params.master_salt_length));
    auto view = [](kivo::array<uint8_t>& a) { return kivo::array_ref<uint8_t>(a.data(), a.size()); };
    const kivo::array_ref<uint8_t> outputs[4] = {view(clientKey), view(serverKey), view(clientSalt), view(serverSalt)};
    {
      tls::handshake::keying_material_exporter exporter;
      if (e.client)
        e.client->engine().keying_material_exporter(exporter);
      else
        e.server->keying_material_exporter(exporter);
      exporter.export_keying_material(kivo::array_const_ref<kivo::array_ref<uint8_t>>(outputs, 4), labelBytes);
    }
    const bool weAreClient = bool(e.client);
    k.localKey = std::move(weAreClient ? clientKey : serverKey);
    k.remoteKey = std::move(weAreClient ? serverKey : clientKey);
    k.localSalt = std::move(weAreClient ? clientSalt : serverSalt);
    k.remoteSalt = std::move(weAreClient ? serverSalt : clientSalt);
    return k;
  };

  NetworkSrtp::Keys rtpKeys = keysOf(*rtp_);
  NetworkSrtp::Keys rtcpKeys;
  if (withRtcp) rtcpKeys = keysOf(*rtcp_);

  {
    SessionRecords::MediaRecord& media = *shared_->media;
    kivo::critical_section_lock m(media.lock);
    if (dtlsRank(media.security.keyExchange) > dtlsRank(KeyExchange::Dtls)) {
      if (auto r = kivo::incident::report::debug(KIVO_HERE, logSource_); r.entry) {
        r.append_message("Rtp::Private::NetworkDtls::dtlsConnected");
        r.append_message("\nIntentionally NOT switching to DTLS based SRTP keys.");
        r.add_field("Reason", kivo::format("The currently used key exchange algorithm (%{}) is of higher rank than DTLS.",
                                           keyExchangeText(media.security.keyExchange)));
      }
    } else {
      const bool ignoreErrata = shared_->srtp().IgnoreRfc7714Errata4938;
      kivo::auto_ptr<NetworkSrtp> context(
          withRtcp ? new NetworkSrtp(std::move(rtpKeys), std::move(rtcpKeys), ignoreErrata, media.tag)
                   : new NetworkSrtp(std::move(rtpKeys), ignoreErrata, media.tag));
      media.security.reset();
      media.security.state = SessionRecords::SecurityStatus::Encrypted;
      media.security.keyExchange = KeyExchange::Dtls;
      const kivo::string text =
          kivo::format("%{}, DTLS", kivo::srtp::crypto_suite_name(kivo::srtp::crypto_suite(int32_t(suite))));
      media.security.cipherSuite.name = text;
      media.security.cipherSuite.description = text;
      media.srtp = std::move(context);
    }
  }
  setState(Finished);
}

// ---- state and errors

void NetworkDtls::setState(int32_t next) {
  kivo::critical_section_lock l(lock_);
  setStateLocked(next);
}

void NetworkDtls::setStateLocked(int32_t next) {
  if (next == state_) return;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logSource_); r.entry) {
    r.append_message("Rtp::Private::NetworkDtls::setState");
    r.add_field("State", stateText(state_));
    r.add_field("Next State", stateText(next));
    if (next == Error) {
      kivo::error_stack all(errors_);
      appendObjectErrors(all);
      r.add_field("Error", all.to_string());
    }
  }
  state_ = next;
  watcher_.post();
  if (next == Inactive) {
    errors_.clear();
    mode_ = Mode::Unspecified;
    resetEndpoints();
  }
}

void NetworkDtls::reportError(int32_t code, const kivo::location& at, kivo::string_ref text) {
  {
    kivo::critical_section_lock l(lock_);
    if (state_ == Error) return;  // only the first error of a run
    errors_.push(code, Dtls::Error::domain(), at, kivo::string(text));
    setStateLocked(Error);
  }
  if (code == Dtls::Error::CertificateFingerprintMismatch) {
    if (auto r = kivo::incident::report::warning(at, logSource_); r.entry) {
      r.append_message("Rtp::Private::NetworkDtls: certificate fingerprint mismatch");
      r.add_field("Their Fingerprint (SDP)", fingerprintText(theirs_));
    }
  }
}

}  // namespace Rtp::Private

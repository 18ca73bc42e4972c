#include "dtls_support.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "kivo_hash_computer.h"
#include "kivo_srtp_suites.h"
#include "platform/message_window.h"

namespace s13dtls {

namespace {

struct Store {
  std::filesystem::path dir;
  // Left to the process's end: the keys' protected memory must not be
  // released after its registry has gone.
  std::map<std::string, Credential*>& made = *new std::map<std::string, Credential*>;
  Store() {
    dir = std::filesystem::temp_directory_path() / ("s13_dtls_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  ~Store() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  const Credential* get(const std::string& name) {
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    const std::string key = name == "rsa" ? "rsa:2048" : "ec -pkeyopt ec_paramgen_curve:P-256";
    auto c = std::make_unique<Credential>();
    c->certPath = (dir / (name + ".cert.pem")).string();
    c->keyPath = (dir / (name + ".key.pem")).string();
    const std::string cmd = "openssl req -x509 -newkey " + key + " -nodes -keyout " + c->keyPath + " -out " +
                            c->certPath + " -days 2 -subj /CN=s13-" + name + " >/dev/null 2>&1";
    Credential* out = nullptr;
    if (std::system(cmd.c_str()) == 0) {
      const std::string text = readText(c->certPath) + readText(c->keyPath);
      c->pem = kivo::shared_ptr<Pem>(new Pem);
      kivo::public_key_cryptography::pem::reader::read(
          *c->pem, kivo::array_const_ref<char>(text.data(), int32_t(text.size())));
      c->certificate = kivo::make_shared<tls::private_certificate>(c->pem);
      for (const auto& b : *c->pem)
        if (kivo::public_key_cryptography::pem::has_label(b, "CERTIFICATE")) {
          c->der.assign(b.data.begin(), b.data.end());
          break;
        }
      if (c->certificate->is_usable() && !c->der.empty()) out = c.get();
    }
    made[name] = out ? c.release() : nullptr;
    return out;
  }
};

// A server whose ServerHello names the given profiles.
class ScriptedProfileServer final : public tls::server2::server {
 public:
  ScriptedProfileServer(std::vector<uint16_t> profiles)
      : server(tls::handshake::transport_dtls, kivo::shared_ptr<kivo::message::dispatcher>()),
        profiles_(std::move(profiles)) {}

 protected:
  tls::alert handshake_client_hello(const tls::handshake::flight& f) override {
    const tls::alert a = server::handshake_client_hello(f);
    if (a.is_none() && handshake()) {
      handshake()->server_hello.extensions.srtp_profiles.clear();
      for (uint16_t p : profiles_) handshake()->server_hello.extensions.srtp_profiles.push_back(p);
    }
    return a;
  }

 private:
  std::vector<uint16_t> profiles_;
};

}  // namespace

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const Credential* credential(const std::string& name) {
  static Store store;
  return store.get(name);
}

kivo::sdp::fingerprint fingerprintOf(const std::vector<uint8_t>& der, int32_t hash) {
  kivo::hash::computer h(hash);
  h.put(kivo::array_const_ref<uint8_t>(der.data(), int32_t(der.size())));
  return kivo::sdp::fingerprint(hash, h.finish());
}

Peer::Peer(s13::NetworkHarness& h, int component, int role, const Credential& own, std::vector<uint16_t> profiles,
           const std::vector<uint16_t>* serverHelloProfiles)
    : h_(h), component_(component), role_(role), own_(own.certificate) {
  const uint16_t suites[] = {0xC02B, 0xC02F, 0xC009, 0xC013, 0x009E, 0x002F};
  if (role == 1) {
    tls::client2_options o;
    o.min_version = tls::tls_1_1;
    o.max_version = tls::tls_1_2;
    for (uint16_t s : suites) o.cipher_suites.push_back(tls::cipher_suite::from_value(s));
    o.elliptic_curves.push_back(tls::named_curve::secp256r1);
    for (uint16_t p : profiles) o.srtp_protection_profiles.push_back(p);
    o.min_rsa_modulus_size_in_bits = 1024;
    o.min_dh_modulus_size_in_bits = 1024;
    client = std::make_unique<tls::client2>(tls::handshake::transport_dtls, kivo::shared_ptr<kivo::message::dispatcher>(),
                                            &runner_);
    client->connect_pipes(&appOut_, &netOut_);
    netOut_.changed = [this] {
      while (!netOut_.data.empty()) {
        const kivo::array<uint8_t> d = netOut_.data.take_front();
        h_.receive(component_, std::vector<uint8_t>(d.begin(), d.end()));
      }
    };
    client->start(o);
  } else {
    tls::server2::options o;
    o.min_version = tls::tls_1_1;
    o.max_version = tls::tls_1_2;
    for (uint16_t s : suites) o.cipher_suites.push_back(tls::cipher_suite::from_value(s));
    o.elliptic_curves.push_back(23);
    for (uint16_t p : profiles) o.srtp_profiles.push_back(tls::cipher_suite::from_value(p));
    o.certificates[kivo::string("*")] = own_;
    o.request_client_certificate = true;
    o.min_rsa_modulus_size_in_bits = 1024;
    o.min_dh_modulus_size_in_bits = 1024;
    if (serverHelloProfiles)
      server = std::make_unique<ScriptedProfileServer>(*serverHelloProfiles);
    else
      server = std::make_unique<tls::server2::server>(tls::handshake::transport_dtls,
                                                      kivo::shared_ptr<kivo::message::dispatcher>());
    server->plaintext_out = &plainOut_;
    server->network_out = &serverNetOut_;
    serverNetOut_.changed = [this] {
      while (!serverNetOut_.empty()) {
        const kivo::array<uint8_t> d = serverNetOut_.take();
        h_.receive(component_, std::vector<uint8_t>(d.begin(), d.end()));
      }
    };
    server->start(o);
  }
}

Peer::~Peer() {
  client.reset();
  server.reset();
}

bool Peer::step() {
  bool moved = false;
  const auto sent = h_.sent(component_);
  for (const auto& w : sent) {
    kivo::array<uint8_t> d(kivo::array_const_ref<uint8_t>(w.data.data(), int32_t(w.data.size())));
    if (client)
      client->engine().network_input().data.push_back(std::move(d));
    else
      server->network_in.push(std::move(d));
    moved = true;
  }
  if (moved) {
    if (client)
      client->engine().network_input().changed();
    else
      server->network_in.signal();
  }
  if (client && client->engine().state() == tls::handshake_engine::received_server_hello_done) {
    if (presentCertificate && client->engine().set_client_certificate_allowed()) client->engine().set_client_certificate(own_);
    client->engine().continue_handshake();
    moved = true;
  }
  if (server && server->state() == tls::server2::server::received_client_finished) {
    server->finish_handshake();
    moved = true;
  }
  return moved;
}

bool Peer::connected() const {
  return client ? client->engine().state() == 5 : server->state() == tls::server2::server::connected;
}

bool Peer::failed() const { return client ? client->engine().state() == 7 : server->state() == tls::server2::server::error; }

std::string Peer::errors() const {
  kivo::error_stack e;
  if (client)
    client->engine().get_errors(e);
  else
    e.append(server->errors());
  const kivo::string t = e.to_string();
  return std::string(t.data(), t.size());
}

const kivo::array<kivo::array<uint8_t>>* Peer::clientChain() const {
  return server ? server->client_certificate_chain() : nullptr;
}

Rtp::Private::NetworkSrtp::Keys Peer::keys(uint32_t suite) const {
  const auto params = kivo::srtp::suite_parameters_of(kivo::srtp::crypto_suite(int32_t(suite)));
  const int32_t kl = int32_t(params.master_key_length), sl = int32_t(params.master_salt_length);
  std::vector<uint8_t> out(size_t(2 * (kl + sl)));
  tls::handshake::keying_material_exporter x;
  if (client)
    client->engine().keying_material_exporter(x);
  else
    server->keying_material_exporter(x);
  const std::string label = "EXTRACTOR-dtls_srtp";
  const kivo::array_ref<uint8_t> outputs[] = {kivo::array_ref<uint8_t>(out.data(), int32_t(out.size()))};
  x.export_keying_material(kivo::array_const_ref<kivo::array_ref<uint8_t>>(outputs, 1),
                           kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(label.data()),
                                                          int32_t(label.size())));
  auto part = [&](int32_t at, int32_t n) {
    return kivo::array<uint8_t>(kivo::array_const_ref<uint8_t>(out.data() + at, n));
  };
  Rtp::Private::NetworkSrtp::Keys k;
  k.suite = suite;
  const bool isClient = bool(client);
  k.localKey = part(isClient ? 0 : kl, kl);
  k.remoteKey = part(isClient ? kl : 0, kl);
  k.localSalt = part(2 * kl + (isClient ? 0 : sl), sl);
  k.remoteSalt = part(2 * kl + (isClient ? sl : 0), sl);
  return k;
}

bool pumpUntil(s13::NetworkHarness& h, const std::vector<Peer*>& peers, const std::function<bool()>& done) {
  // The server drops a Finished that arrives while its own key work runs;
  // the client's retransmission brings it again. Retransmissions run on
  // the virtual clock, which moves only after a long real-time stretch in
  // which nothing at all moved (so not while key work is still running,
  // unless it takes many times longer than it should).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int idle = 0;
  while (std::chrono::steady_clock::now() < until) {
    bool moved = false;
    while (platform::pending_window_messages() > 0) {
      platform::pump_pending();
      moved = true;
    }
    for (Peer* p : peers) moved |= p->step();
    if (done()) return true;
    if (moved) {
      idle = 0;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (++idle >= 300) {
      idle = 0;
      h.clock.advance_ms(1000);
    }
  }
  return done();
}

}  // namespace s13dtls

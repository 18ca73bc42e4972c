// The ZRTP layer's lifetime: our ZID and hash chain, our Hello built from the
// settings, and the Hello's hash for the SDP.
#include "Rtp_NetworkZrtp.h"

#include <cstring>
#include <ctime>

#include "RtpText.h"
#include "kivo_memory.h"
#include "kivo_random_fortuna.h"

namespace Rtp::Private {

namespace {

int32_t cipherOf(kivo::string_ref name) noexcept {
  if (kivo::equals_ignore_case(name, "AES_128_CM")) return NetworkZrtp::AES1;
  if (kivo::equals_ignore_case(name, "AES_192_CM")) return NetworkZrtp::AES2;
  if (kivo::equals_ignore_case(name, "AES_256_CM")) return NetworkZrtp::AES3;
  return 0;
}

int32_t authTagOf(kivo::string_ref name) noexcept {
  if (kivo::equals_ignore_case(name, "HMAC_SHA1_32")) return NetworkZrtp::HS32;
  if (kivo::equals_ignore_case(name, "HMAC_SHA1_80")) return NetworkZrtp::HS80;
  return 0;
}

// The settings' key agreement numbers are the wire enumeration's 1 to 5.
int32_t keyAgreementOf(kivo::string_ref name) noexcept {
  int32_t value = 0;
  return parseZrtpKeyAgreement(name, value) ? value : 0;
}

int32_t sasOf(kivo::string_ref name) noexcept {
  int32_t value = 0;
  return parseZrtpSas(name, value) ? value : 0;
}

void fillList(NetworkZrtp::AlgorithmList& list, const ChoiceList& choices, int32_t (*parse)(kivo::string_ref)) {
  for (const kivo::choice& c : choices) {
    if (!c.enabled) continue;
    const int32_t value = parse(kivo::string_ref(c.name));
    if (value != 0 && !list.contains(value)) list.add(value);
  }
}

}  // namespace

NetworkZrtp::NetworkZrtp(const Settings::Srtp_::Zrtp_& settings, bool audioStream, Dependencies dependencies)
    : maxRetransmissions_(settings.MaxPacketRetransmissionCount),
      protocolTimeoutTicks_(settings.ProtocolTimeoutInSeconds * 20),
      zfoneCompatibility_(settings.Zfone092Compatibility),
      freeswitchCompatibility_(settings.FreeswitchCompatibility),
      protocolCountdown_(settings.ProtocolTimeoutInSeconds * 20),
      deps_(std::move(dependencies)) {
  if (deps_.cache) deps_.cache->localZid(hello_.zid);
  random(kivo::array_ref<uint8_t>(hashImages_[0], 32));
  hashChain(hashImages_[0], hashImages_[1], hashImages_[2], hashImages_[3]);
  std::memcpy(hello_.h3, hashImages_[3], 32);
  static const char client[] = "Vantrel/1.0";
  std::memset(hello_.clientId, ' ', 16);
  std::memcpy(hello_.clientId, client, sizeof client - 1);

  AlgorithmList* lists = hello_.lists;
  lists[int32_t(Algorithm::Hash)].add(S256);
  lists[int32_t(Algorithm::Hash)].add(S384);
  fillList(lists[int32_t(Algorithm::Cipher)], settings.Ciphers, cipherOf);
  fillList(lists[int32_t(Algorithm::AuthTag)], settings.Authentications, authTagOf);
  AlgorithmList& agreements = lists[int32_t(Algorithm::KeyAgreement)];
  if (audioStream) {
    if (settings.EnablePreShared) agreements.add(Prsh);
    fillList(agreements, settings.KeyAgreements, keyAgreementOf);
  } else {
    agreements.add(Mult);
  }
  fillList(lists[int32_t(Algorithm::Sas)], settings.Sases, sasOf);
  reset();
}

NetworkZrtp::~NetworkZrtp() {
  // Nothing posted for this engine may run once it is gone.
  if (listenedTo_) listenedTo_->removeListener(listener_);
  timer_.reset();
  watcher_.reset();
  kivo::secure_wipe(hashImages_, sizeof hashImages_);
  wipeDerived();
}

void NetworkZrtp::random(kivo::array_ref<uint8_t> out) const {
  if (deps_.random) {
    deps_.random(out);
  } else {
    kivo::random::fortuna::generate(out);
  }
}

void NetworkZrtp::serializeHello(kivo::array<uint8_t>& out) {
  std::unique_ptr<Hash> mac = makeHmac(S256, kivo::bytes_ref(hashImages_[2], 32));
  writeHello(out, hello_, *mac);
}

kivo::string NetworkZrtp::helloHashAttribute() {
  kivo::critical_section_lock lock(lock_);
  kivo::array<uint8_t> hello;
  serializeHello(hello);
  return helloHashText(hello.ref());
}

}  // namespace Rtp::Private

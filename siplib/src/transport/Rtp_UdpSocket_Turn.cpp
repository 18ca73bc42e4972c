// TURN in the media socket: Allocate with long-term credentials, the checks
// on responses, the refresh chain, permissions, channels and deallocation.
#include "Rtp_UdpSocket.h"
#include "Rtp_UdpSocketStun.h"
#include "kivo_incident.h"
#include "kivo_random_uniform.h"

namespace Rtp::Private {

using kivo::network::address;
using namespace UdpSocketStun;

namespace {

constexpr int32_t permissionRefreshTicks = 600;
constexpr uint8_t udpProtocol = 17;

bool setUint32(kivo::array<uint8_t>& area, uint16_t type, uint32_t value) {
  return setAttribute(area, type, [&](kivo::array<uint8_t>& a, int32_t at, int32_t old) {
    return stun::set_uint32(a, at, old, value);
  });
}

}  // namespace

void UdpSocket::startAllocate(Transaction& t) {
  startRequest(t, stun::allocate);
  setAttribute(t.message.attributes, stun::attribute::requested_transport,
               [](kivo::array<uint8_t>& a, int32_t at, int32_t old) {
                 return stun::set_requested_transport(a, at, old, udpProtocol);
               });
  encode(t);
}

void UdpSocket::startChannelBind(Transaction& t, const Channel& c) {
  startRequest(t, stun::channel_bind);
  setAttribute(t.message.attributes, stun::attribute::channel_number,
               [&](kivo::array<uint8_t>& a, int32_t at, int32_t old) {
                 return stun::set_channel_number(a, at, old, uint16_t(c.number));
               });
  setXorAddress(t.message, stun::attribute::xor_peer_address, c.peerAddress);
  encode(t);
}

void UdpSocket::startCreatePermission(Permissions& p) {
  startRequest(p.transaction, stun::create_permission);
  for (const address& peer : p.peers) setXorAddress(p.transaction.message, stun::attribute::xor_peer_address, peer, true);
  encode(p.transaction);
}

bool UdpSocket::addPermission(Permissions& p, const address& peer) {
  address a = peer;
  a.port = 0;
  for (const address& known : p.peers)
    if (known == a) return false;
  p.peers.push_back(a);
  startCreatePermission(p);
  p.transaction.refreshPeriod = permissionRefreshTicks;
  p.transaction.refreshCountdown = 0;
  return true;
}

bool UdpSocket::checkResponse(Entry& e, Datagram& d, Transaction& t, const stun::message& m,
                              const kivo::array<uint8_t>& integrityInput) {
  if (!server_) return true;
  const kivo::string& user = server_->userName;
  const kivo::string& password = server_->password;
  const int32_t method = t.message.method;
  const bool turnMethod = method == stun::allocate || method == stun::refresh || method == stun::create_permission ||
                          method == stun::channel_bind;
  bool longTerm = false;
  bool valid = true;
  if (turnMethod && m.message_class != stun::error && !user.empty() && !password.empty() && !t.realm.empty() &&
      !t.nonce.empty()) {
    longTerm = true;
    valid = stun::check_integrity(m, integrityInput, t.realm, user, password) == stun::long_term_match;
  } else if (server_->requireResponseMAC && !user.empty() && !password.empty()) {
    kivo::string name;
    valid = findText(m, stun::attribute::username, name) && name == user &&
            stun::check_short_term_integrity(m, integrityInput, password) == stun::short_term_match;
  }
  if (valid) return true;
  if (incomingWindow()) {
    if (longTerm)
      logAnswer(KIVO_HERE, "Rtp::Private::UdpSocket::processIncomingPacket",
                "The received STUN packet doesn't contain valid MAC; ignoring.", e, d, m,
                {{"Local User Name", user}, {"Remote Realm", t.realm}});
    else
      logAnswer(KIVO_HERE, "Rtp::Private::UdpSocket::processIncomingPacket",
                "The received STUN packet doesn't contain valid MAC; ignoring.", e, d, m, {{"Local User Name", user}});
  }
  return false;
}

bool UdpSocket::authenticate(Entry& e, Datagram& d, Transaction& t, const stun::message& m) {
  const stun::attribute_position p = stun::find_attribute(m.attributes, stun::attribute::error_code);
  stun::error_code code;
  if (p.offset >= m.attributes.size() || !stun::get_error_code(m.attributes, p.value_offset(), p.length, code)) return false;
  const int32_t number = code.error_class * 100 + code.number;
  const kivo::string& user = server_ ? server_->userName : kivo::string();
  const kivo::string& password = server_ ? server_->password : kivo::string();
  kivo::string realm, nonce;
  const bool hasRealm = findText(m, stun::attribute::realm, realm);
  const bool hasNonce = findText(m, stun::attribute::nonce, nonce);
  bool retry = false;
  if (number == 401 && hasNonce && hasRealm && realm != t.realm && !user.empty() && !password.empty()) {
    t.realm = realm;
    t.nonce = nonce;
    retry = true;
  } else if (number == 438 && hasNonce && nonce != t.nonce) {
    t.nonce = nonce;
    retry = true;
  }
  if (retry) {
    restart(t);
    if (incomingWindow())
      logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::processIncomingPacket", "Authenticating with the STUN/TURN server.",
               {{"Local Address", e.text()},
                {"Remote Address", text(d.remoteAddress)},
                {"STUN Message", t.message.to_text()},
                {"Local User Name", user},
                {"Remote Realm", t.realm}});
    return true;
  }
  if (incomingWindow())
    logAnswer(KIVO_HERE, "Rtp::Private::UdpSocket::processIncomingPacket", "Failed to authenticate with the STUN/TURN server.",
              e, d, m, {{"Local User Name", user}, {"Remote Realm", t.realm}});
  return false;
}

void UdpSocket::processRefreshResponse(Entry& e, Datagram& d, const stun::message& m) {
  Transaction& t = e.transaction;
  if (m.message_class == stun::success) {
    if (!e.mappedAddress[0].is_unspecified() && !e.symmetricNatDetected()) {
      address mapped;
      const bool has = readMappedAddress(m, mapped);
      if (has && !mapped.is_unspecified() && mapped.port != 0) {
        const address& old = e.mappedAddress[0];
        const bool unchanged = mapped.port == old.port && ((mapped.ipv4 != 0 && mapped.ipv4 == old.ipv4) ||
                                                           (!mapped.ipv6.is_unspecified() && mapped.ipv6 == old.ipv6));
        if (!unchanged) {
          logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::processRefreshResponse", "The mapped address has changed.",
                   {{"Local Address", e.text()}, {"Old Mapped Address", text(old)}, {"Current Mapped Address", text(mapped)}});
          e.mappedAddress[0] = mapped;
          if (!e.mappedAddress[1].is_unspecified()) e.mappedAddress[1] = mapped;
          gathered_.post();
        }
      }
      if (!has && m.method == stun::refresh) {
        // The Refresh answer carries no mapped address: ask for it.
        startBinding(t);
        return;
      }
      if ((m.method == stun::refresh || m.method == stun::binding) && e.channel.number != 0)
        startChannelBind(t, e.channel);
      else
        t.refreshCountdown = t.refreshPeriod;
      return;
    }
    if (m.method == stun::refresh && e.channel.number != 0)
      startChannelBind(t, e.channel);
    else
      t.refreshCountdown = t.refreshPeriod;
    return;
  }
  if (m.method == stun::refresh && !e.relayedAddress.is_unspecified()) {
    if (incomingWindow())
      logAnswer(KIVO_HERE, "Rtp::Private::UdpSocket::processRefreshResponse", "The TURN Refresh request failed.", e, d, m,
                {{"Relayed Address", text(e.relayedAddress)}});
    e.relayedAddress = address();
    gathered_.post();
  }
  t.refreshCountdown = t.refreshPeriod;
}

void UdpSocket::processCreatePermissionResponse(Entry& e, Datagram& d, const stun::message& m) {
  if (m.message_class == stun::error && incomingWindow())
    logAnswer(KIVO_HERE, "Rtp::Private::UdpSocket::processCreatePersmissionResponse",
              "The TURN Create Permission request failed.", e, d, m, {{"Relayed Address", text(e.relayedAddress)}});
  e.permissions.transaction.refreshCountdown = e.permissions.transaction.refreshPeriod;
}

void UdpSocket::permissionTimer(Entry& e, int elapsed) {
  Transaction& t = e.permissions.transaction;
  auto take = [&](int32_t& v) { v -= elapsed < v ? elapsed : v; };
  if (t.refreshPeriod > 0 && t.refreshCountdown > 0) {
    take(t.refreshCountdown);
    if (t.refreshCountdown == 0) restart(t);
    return;
  }
  if (!(t.refreshPeriod > 0 && t.refreshCountdown == 0)) {
    take(t.countdown);
    return;
  }
  take(t.countdown);
  if (t.countdown != 0) return;
  if (transmit(e, t, serverAddressFor(e.localAddress))) t.refreshCountdown = t.refreshPeriod;
}

UdpSocket::Channel UdpSocket::selectChannel(const address& remote) {
  for (const Channel& c : channels_)
    if (c.peerAddress == remote) return c;
  Channel c;
  if (channels_.empty()) {
    kivo::critical_section_lock g(owner_->lock);
    c.number = 0x4000 + (owner_->random ? owner_->random->draw(0x3FFF) : 0);
  } else {
    c.number = 0x4000 + ((channels_[0].number + uint32_t(channels_.size()) - 0x4000) % 0x4000);
  }
  c.peerAddress = remote;
  logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::update", "Going to create a new TURN data channel.",
           {{"Channel Id", kivo::format("%{}", int64_t(c.number))}, {"Channel Address", text(remote)}});
  kivo::critical_section_lock g(mainLock_);
  channels_.push_back(c);
  return c;
}

void UdpSocket::releaseAllocations() {
  for (int32_t i = entries_.size(); i-- > 0;) {
    if (!backend_ || backend_->udpSocketState() != Bridge::IUdpSocket::State::Started) return;
    Entry& e = *entries_[i];
    if (e.relayedAddress.is_unspecified()) continue;
    Transaction& t = e.transaction;
    startRequest(t, stun::refresh);
    setUint32(t.message.attributes, stun::attribute::lifetime, 0);
    encode(t);
    const address to = serverAddressFor(e.localAddress);
    for (int n = 0; n < 2; ++n)
      backend_->outgoingUdpDataSinkWrite(e.localAddress, to, t.encoded.data(), uint32_t(t.encoded.size()));
  }
}

}  // namespace Rtp::Private

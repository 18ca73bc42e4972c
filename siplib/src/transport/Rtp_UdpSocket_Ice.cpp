// The ICE packet transport of the media socket: the session's ICE agent
// builds and checks its Binding messages itself; the socket carries them,
// directly or through the TURN relay, retransmits requests and hands back
// what arrives, what times out and what cannot be delivered.
#include <cstring>

#include "Rtp_UdpSocket.h"
#include "Rtp_UdpSocketStun.h"
#include "kivo_incident.h"

namespace Rtp::Private {

using kivo::network::address;
using namespace UdpSocketStun;

namespace {

kivo::string twoLines(const address& ice, kivo::string_ref udp) { return kivo::format("ICE: %{}\nUDP: %{}", ice, udp); }

}  // namespace

void UdpSocket::iceSetPacketMessage(kivo::auto_ptr<kivo::message> m) {
  iceMessage_.set(std::move(m));
  iceEnabled_ = true;
  if (!iceQueue_.empty()) iceMessage_.post();
}

void UdpSocket::iceTakePackets(IcePacketQueue& out) {
  if (out.empty()) {
    out.swap(iceQueue_);
    return;
  }
  for (auto& p : iceQueue_) out.push_back(std::move(p));
  iceQueue_.clear();
}

void UdpSocket::queueIcePacket(kivo::auto_ptr<IcePacket> p) {
  iceQueue_.push_back(std::move(p));
  iceMessage_.post();
}

void UdpSocket::failIcePacket(kivo::auto_ptr<IcePacket> p) {
  if (p->message.message_class != stun::request) return;
  p->timedOut = true;
  queueIcePacket(std::move(p));
}

void UdpSocket::iceWritePacket(kivo::auto_ptr<IcePacket> packet) {
  ++outgoingIceCount_;
  if (outgoingIceCount_ % 500 == 0 || outgoingIceCount_ % 500 == 50)
    logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::iceWritePacket",
             kivo::format("Outgoing packet logging window just %{}.", outgoingIceCount_ % 500 == 0 ? "opened" : "closed"), {});
  const bool window = outgoingWindow();
  const int32_t s = state();
  if (s != State::Ready && s != State::Started) {
    if (window)
      logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::iceWritePacket", "Bad state; packet discarded.",
               {{"Local Address", kivo::format("ICE: %{}", packet->localAddress)},
                {"Remote Address", kivo::format("ICE: %{}", packet->remoteAddress)},
                {"STUN Message", packet->message.to_text()}});
    failIcePacket(std::move(packet));
    return;
  }
  Entry* entry = nullptr;
  bool relayed = false;
  for (int32_t i = entries_.size(); i-- > 0 && !entry;) {
    Entry& e = *entries_[i];
    if (packet->localAddress == e.hostAddress ||
        (!e.mappedAddress[0].is_unspecified() && packet->localAddress == e.mappedAddress[0])) {
      entry = &e;
    } else if (!e.relayedAddress.is_unspecified() && packet->localAddress == e.relayedAddress) {
      entry = &e;
      relayed = true;
    }
  }
  if (!entry) {
    if (window)
      logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::iceWritePacket",
               "The specified local address didn't match any\nentry in the internal table; packet discarded.",
               {{"Local Address", kivo::format("ICE: %{}", packet->localAddress)},
                {"Remote Address", kivo::format("ICE: %{}", packet->remoteAddress)},
                {"STUN Message", packet->message.to_text()}});
    failIcePacket(std::move(packet));
    return;
  }
  kivo::auto_ptr<PendingIceTransmission> t(new PendingIceTransmission);
  t->transmissionsLeft = packet->message.message_class == stun::request ? 5 : 1;
  t->countdown = 1;
  t->currentInterval = entry->iceInitialInterval;
  if (!relayed) {
    t->destination = packet->remoteAddress;
    t->datagram = packet->encoded;
  } else {
    Transaction& p = entry->permissions.transaction;
    if (p.realm.empty()) {
      p.realm = entry->transaction.realm;
      p.nonce = entry->transaction.nonce;
    }
    if (addPermission(entry->permissions, packet->remoteAddress)) {
      t->countdown = 5;  // the CreatePermission goes first
      if (window)
        logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::iceWritePacket", "Updated Create Permission packet.",
                 {{"Local Address", entry->text()},
                  {"Remote Address", text(serverAddressFor(entry->localAddress))},
                  {"STUN Message", p.message.to_text()}});
    }
    t->destination = serverAddressFor(entry->localAddress);
    stun::message send;
    send.message_class = stun::indication;
    send.method = stun::send;
    send.transaction_id.generate();
    setXorAddress(send, stun::attribute::xor_peer_address, packet->remoteAddress);
    setBytes(send.attributes, stun::attribute::data, packet->encoded);
    stun::encode_plain(send, t->datagram, true);
  }
  if (window)
    logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::iceWritePacket", "Packet queued for retransmission.",
             {{"Local Address", twoLines(packet->localAddress, entry->text())},
              {"Remote Address", twoLines(packet->remoteAddress, text(t->destination))},
              {"STUN Message", packet->message.to_text()},
              {"Queue Size", kivo::format("%{}", int64_t(entry->iceTransmissions.size()) + 1)}});
  t->packet = std::move(packet);
  entry->iceTransmissions.push_back(std::move(t));
}

void UdpSocket::iceRetransmissionTimer(Entry& e, int elapsed) {
  for (int32_t i = e.iceTransmissions.size(); i-- > 0;) {
    PendingIceTransmission& t = *e.iceTransmissions[i];
    t.countdown -= elapsed < t.countdown ? elapsed : t.countdown;
    if (t.countdown != 0) continue;
    bool timedOut = t.transmissionsLeft == 0;
    if (!timedOut && backend_ && backend_->udpSocketState() == Bridge::IUdpSocket::State::Started) {
      const address to = nat64Synthesize(e.localAddress, t.destination);
      if (t.packet->message.message_class == stun::request) expectAnswer(t.packet->message.transaction_id);
      if (backend_->outgoingUdpDataSinkWrite(e.localAddress, to, t.datagram.data(), uint32_t(t.datagram.size())) != 0)
        timedOut = true;
    }
    const bool request = t.packet->message.message_class == stun::request;
    if (timedOut) {
      logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::tick", "ICE request timed out.",
               {{"Local Address", twoLines(t.packet->localAddress, e.text())},
                {"Remote Address", twoLines(t.packet->remoteAddress, text(t.destination))},
                {"STUN Message", t.packet->message.to_text()}});
      kivo::auto_ptr<IcePacket> p = std::move(t.packet);
      e.iceTransmissions.erase(i);
      p->timedOut = true;
      queueIcePacket(std::move(p));
      continue;
    }
    if (!request) {
      e.iceTransmissions.erase(i);
      continue;
    }
    --t.transmissionsLeft;
    t.countdown = t.currentInterval;
    t.currentInterval = t.currentInterval * 2 < e.iceMaximumInterval ? t.currentInterval * 2 : e.iceMaximumInterval;
  }
}

bool UdpSocket::iceReceivePacket(Entry& e, const stun::message& m, const kivo::array<uint8_t>& integrityInput, Datagram& d) {
  if (!iceEnabled_) return false;
  if (m.method == stun::binding) {
    if (m.message_class == stun::indication) return false;
    if (m.message_class != stun::request) {
      int32_t found = -1;
      for (int32_t i = e.iceTransmissions.size(); i-- > 0;)
        if (e.iceTransmissions[i]->packet->message.transaction_id == m.transaction_id) {
          found = i;
          break;
        }
      if (found < 0) return false;
      e.iceTransmissions.erase(found);
    }
    kivo::auto_ptr<IcePacket> p(new IcePacket);
    p->component = component_;
    p->localAddress = d.localAddress;
    p->remoteAddress = d.remoteAddress;
    p->message = m;
    p->encoded = d.payload;
    p->integrityInput = integrityInput;
    queueIcePacket(std::move(p));
    return true;
  }
  if (m.method == stun::data) {
    if (e.relayedAddress.is_unspecified() || m.message_class != stun::indication || !fromTurnServer(e, d.remoteAddress))
      return false;
    address peer;
    const stun::attribute_position p = stun::find_attribute(m.attributes, stun::attribute::data);
    if (!findAddress(m, stun::attribute::xor_peer_address, true, peer) || p.offset >= m.attributes.size() || p.length == 0)
      return false;
    Datagram inner;
    stun::get_bytes(m.attributes, p.value_offset(), p.length, inner.payload);
    stun::message im;
    kivo::array<uint8_t> innerIntegrity;
    if (!stun::decode(im, innerIntegrity, inner.payload.data(), inner.payload.size())) return false;
    if (incomingWindow())
      logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::iceReceivePacket", "Received relayed packet from the TURN server.",
               {{"Local Address", e.text()},
                {"Relayed Address", text(e.relayedAddress)},
                {"Peer Address", text(peer)},
                {"Relayed Packet", im.to_text()},
                {"Relayed Data", hex(inner.payload)}});
    inner.localAddress = e.relayedAddress;
    inner.remoteAddress = peer;
    if (im.method == stun::data) return false;  // no nesting
    return iceReceivePacket(e, im, innerIntegrity, inner);
  }
  return false;
}

void UdpSocket::iceCancelRequest(const uint8_t (&id)[16]) {
  for (int32_t i = entries_.size(); i-- > 0;) {
    Entry& e = *entries_[i];
    for (int32_t j = e.iceTransmissions.size(); j-- > 0;) {
      PendingIceTransmission& t = *e.iceTransmissions[j];
      if (std::memcmp(t.packet->message.transaction_id.bytes, id, 16) != 0) continue;
      kivo::auto_ptr<PendingIceTransmission> gone = std::move(e.iceTransmissions[j]);
      e.iceTransmissions.erase(j);
      if (outgoingWindow())
        logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::iceCancelRequest", "Packet transmission cancelled.",
                 {{"Local Address", twoLines(gone->packet->localAddress, e.text())},
                  {"Remote Address", twoLines(gone->packet->remoteAddress, text(gone->destination))},
                  {"STUN Message", gone->packet->message.to_text()},
                  {"Queue Size", kivo::format("%{}", int64_t(e.iceTransmissions.size()))}});
    }
  }
  refreshPendingIds();
}

void UdpSocket::iceReset() {
  logEvent(KIVO_HERE, "Rtp::Private::UdpSocket::iceReset", "", {});
  for (auto& e : entries_) e->iceTransmissions.clear();
  iceEnabled_ = false;
  iceMessage_.reset();
  iceQueue_.clear();
  refreshPendingIds();
}

}  // namespace Rtp::Private

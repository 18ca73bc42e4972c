// The ICE agent's checks: answering the peer's Binding requests, sending
// ours one per stream and tick, reading the answers, nominating and
// concluding the check lists.
#include "Rtp_IceAgent.h"

#include <cstring>

#include "Rtp_NetworkCommon.h"
#include "Rtp_UdpSocketStun.h"
#include "kivo_convert.h"
#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_random_fortuna.h"
#include "kivo_xml_tree.h"

namespace Rtp {

namespace ice = kivo::network::ice;
namespace stun = kivo::network::stun;
using kivo::network::address;
using ice::check_list_state;
using ice::pair_state;

bool sameTransportAddress(const address& a, const address& b) noexcept {
  return a.port == b.port && a.ipv4 == b.ipv4 && a.ipv6 == b.ipv6;
}

namespace {

uint64_t drawTieBreaker() {
  uint8_t bytes[8];
  kivo::random::fortuna::generate(kivo::array_ref<uint8_t>(bytes, 8));
  uint64_t v = 0;
  for (uint8_t b : bytes) v = v << 8 | b;
  return v;
}

bool findUint64(const stun::message& m, uint16_t type, uint64_t& out) {
  const stun::attribute_position p = stun::find_attribute(m.attributes, type);
  return p.offset < m.attributes.size() && stun::get_uint64(m.attributes, p.value_offset(), p.length, out);
}

bool has(const stun::message& m, uint16_t type) {
  return stun::find_attribute(m.attributes, type).offset < m.attributes.size();
}

bool findAddress(const stun::message& m, uint16_t type, bool xored, address& out) {
  const stun::attribute_position p = stun::find_attribute(m.attributes, type);
  if (p.offset >= m.attributes.size()) return false;
  address a;
  if (!stun::get_address(m.attributes, p.value_offset(), p.length, a)) return false;
  if (xored) stun::xor_address(a, m.transaction_id);
  out = a;
  return true;
}

int32_t componentOf(const ice::candidate_pair& p) { return p.local ? p.local->component : 0; }

const ice::candidate& sendingBase(const ice::candidate& c) { return c.base ? *c.base : c; }

bool isOneOf(const ice::pair_list& list, const ice::candidate_pair* p) {
  for (const auto& q : list)
    if (q.get() == p) return true;
  return false;
}

void removeFrom(ice::pair_list& list, const ice::candidate_pair* p) {
  for (int32_t i = list.size(); i-- > 0;)
    if (list[i].get() == p) list.erase(i);
}

const char* yesNo(bool b) { return b ? "Yes" : "No"; }

}  // namespace

Session::Ice::Ice(Session& s) : session(s), tieBreaker(drawTieBreaker()) {}

Session::Ice::~Ice() = default;

Private::Network* Session::Ice::networkOf(const MediaStream& stream) const {
  StreamNetwork* n = stream.streamNetwork();
  return n ? n->network.get() : nullptr;
}

bool Session::Ice::isRunning() const {
  for (int32_t i = 0; i < streamCount; ++i)
    if (streams[i]->ice.checkListState == check_list_state::running) return true;
  return false;
}

void Session::Ice::setRole(ice::role r) {
  role = r;
  for (MediaStream* s : {static_cast<MediaStream*>(&session.audio), static_cast<MediaStream*>(&session.video)})
    s->ice.role = r;
}

void Session::Ice::enqueue(StreamIce& state, const PairRef& pair) {
  if (isOneOf(state.triggered, pair.get())) return;
  state.triggered.insert(0, pair);
}

void Session::Ice::dequeue(StreamIce& state, const ice::candidate_pair* pair) { removeFrom(state.triggered, pair); }

// ---------------------------------------------------------------- receiving

void Session::Ice::installCallback(MediaStream& stream) {
  Private::Network* n = networkOf(stream);
  if (!n) return;
  MediaStream* s = &stream;
  n->iceSubscribe(kivo::make_fun_message(KIVO_HERE, [this, s] { packetsAvailable(*s); }));
}

void Session::Ice::packetsAvailable(MediaStream& stream) {
  bool member = false;
  for (int32_t i = 0; i < streamCount; ++i) member = member || streams[i] == &stream;
  Private::Network* n = networkOf(stream);
  if (!n) return;
  n->iceTakePackets(received);
  installCallback(stream);
  Private::UdpSocket::IcePacketQueue batch;
  batch.swap(received);
  if (!member) return;  // a network of no stream of ours: dropped
  for (auto& p : batch) processPacket(stream, std::move(p));
}

void Session::Ice::logPacket(const char* headline, const IcePacket& packet, const char* packetField) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, session.common_.tag); r.entry) {
    r.append_message(headline);
    r.add_field("Local Address", packet.localAddress.to_string().ref());
    r.add_field("Remote Address", packet.remoteAddress.to_string().ref());
    r.add_field(packetField, packet.message.to_text().ref());
  }
}

void Session::Ice::ignore(const IcePacket& packet, const char* reason) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, session.common_.tag); r.entry) {
    r.append_message("Rtp::Session::Ice::processPacket");
    r.append_message("\nIgnoring received packet.");
    r.add_field("Reason", reason);
    r.add_field("Local Address", packet.localAddress.to_string().ref());
    r.add_field("Remote Address", packet.remoteAddress.to_string().ref());
    r.add_field("Received Packet", packet.message.to_text().ref());
    r.add_field("Received Data", Private::UdpSocketStun::hex(packet.encoded).ref());
  }
}

void Session::Ice::processPacket(MediaStream& stream, Packet packet) {
  if (!packet) return;
  if (packet->timedOut) {
    processTimedOutRequest(stream, std::move(packet));
    return;
  }
  const stun::message& m = packet->message;
  if (m.message_class == stun::indication) return ignore(*packet, "Unexpected STUN packet class.");
  if (m.method != stun::binding) return ignore(*packet, "Unexpected STUN method.");
  const bool request = m.message_class == stun::request;
  if (request) {
    kivo::string user;
    const kivo::string& ufrag = stream.ice.local.ufrag;
    if (!Private::UdpSocketStun::findText(m, stun::attribute::username, user) || user.size() <= ufrag.size() + 1 ||
        !kivo::string_ref(user).starts_with(ufrag.ref()) || user[ufrag.size()] != ':')
      return ignore(*packet, "Non-conforming user name.");
  }
  // Only authenticated checks count: a request is keyed with our
  // password, a response with the peer's.
  const kivo::string& password = request ? stream.ice.local.password : stream.ice.remote.credentials.password;
  if (password.empty() || stun::check_short_term_integrity(m, packet->integrityInput, password.ref()) !=
                              stun::short_term_match)
    return ignore(*packet, "MAC verification failed.");
  if (request)
    processRequest(stream, std::move(packet));
  else
    processResponse(stream, std::move(packet));
}

void Session::Ice::processRequest(MediaStream& stream, Packet packet) {
  logPacket("\nReceived connectivity check packet.", *packet);
  StreamIce& state = stream.ice;
  if (state.checkListState == check_list_state::failed) return;
  const stun::message& m = packet->message;

  // Role conflict: only one of the two attributes counts.
  uint64_t theirs = 0;
  const bool controlling = findUint64(m, stun::attribute::ice_controlling, theirs);
  uint64_t theirsControlled = 0;
  const bool controlled = findUint64(m, stun::attribute::ice_controlled, theirsControlled);
  if (controlling != controlled) {
    if (role == ice::role::controlling && controlling) {
      if (tieBreaker >= theirs) {
        sendRoleConflictResponse(stream, std::move(packet));
        return;
      }
      switchRole();
    } else if (role == ice::role::controlled && controlled) {
      if (tieBreaker < theirsControlled) {
        sendRoleConflictResponse(stream, std::move(packet));
        return;
      }
      switchRole();
    }
  }

  const int32_t component = packet->component;
  CandidateRef remote;
  for (const auto& c : state.remote.candidates)
    if (sameTransportAddress(c->address, packet->remoteAddress)) {
      remote = c;
      break;
    }
  if (!remote) {
    uint32_t priority = 0;
    const stun::attribute_position p = stun::find_attribute(m.attributes, stun::attribute::priority);
    if (p.offset >= m.attributes.size() || !stun::get_uint32(m.attributes, p.value_offset(), p.length, priority))
      return;
    if (state.remote.learnt >= MaxLearntRemoteCandidates) {
      // Answered, so that a genuine peer still learns its address, but a
      // flood of sources does not grow the lists.
      if (auto r = kivo::incident::report::debug(KIVO_HERE, session.common_.tag); r.entry) {
        r.append_message("Rtp::Session::Ice::processRequest");
        r.append_message("\nPeer-reflexive candidate limit reached; no candidate learnt.");
        r.add_field("Remote Address", packet->remoteAddress.to_string().ref());
      }
      sendSuccessResponse(stream, std::move(packet));
      return;
    }
    remote = ice::make_candidate();
    remote->priority = priority;
    remote->address = packet->remoteAddress;
    remote->type = ice::candidate_type::peer_reflexive;
    remote->component = component;
    for (int64_t f = 100;; ++f) {
      const kivo::string text = kivo::format("%{}", f);
      bool used = false;
      for (const auto& c : state.remote.candidates) used = used || c->foundation == text;
      if (!used) {
        remote->foundation = text;
        break;
      }
    }
    state.remote.candidates.push_back(remote);
    ++state.remote.learnt;
  }

  CandidateRef local;
  for (const auto& c : state.localCandidates)
    if (sameTransportAddress(c->address, packet->localAddress)) {
      local = c;
      break;
    }
  if (!local) {
    // No pair can be formed on an address we did not offer.
    if (auto r = kivo::incident::report::debug(KIVO_HERE, session.common_.tag); r.entry) {
      r.append_message("Rtp::Session::Ice::processRequest");
      r.append_message("\nNo local candidate for the address the request arrived on; dropped.");
      r.add_field("Local Address", packet->localAddress.to_string().ref());
    }
    return;
  }
  PairRef pair;
  for (const auto& p : state.checkList)
    if (p->local == local && p->remote == remote && p->local->component == component &&
        p->remote->component == component) {
      pair = p;
      break;
    }
  const bool useCandidate = role == ice::role::controlled && has(m, stun::attribute::use_candidate);
  if (pair) {
    switch (pair->state) {
      case pair_state::frozen:
      case pair_state::waiting:
        // The peer nominates once: a nomination dropped here would leave
        // the triggered check's valid pair unnominated for good.
        if (useCandidate) pair->nominated = true;
        enqueue(state, pair);
        break;
      case pair_state::in_progress:
        if (Private::Network* n = networkOf(stream)) n->iceCancelRequest(pair->check.transaction_id.bytes);
        if (useCandidate) pair->nominated = true;
        pair->state = pair_state::waiting;
        enqueue(state, pair);
        break;
      case pair_state::succeeded:
        if (useCandidate) {
          PairRef target = pair;
          for (const auto& v : state.validList)
            if (v->generating_pair == pair) {
              target = v;
              break;
            }
          target->nominated = true;
        }
        break;
      case pair_state::failed:
        pair->state = pair_state::waiting;
        enqueue(state, pair);
        break;
    }
  } else {
    pair = PairRef(new ice::candidate_pair(local, remote, role));
    pair->check.transaction_id.generate();
    state.checkList.insert_by_priority(pair);
    pair->state = pair_state::waiting;
    pair->nominated = useCandidate;
    enqueue(state, pair);
  }
  sendSuccessResponse(stream, std::move(packet));
  // A nomination by the peer on a pair that already succeeded may conclude.
  if (useCandidate && pair->state == pair_state::succeeded) concludeIfPossible();
}

void Session::Ice::processResponse(MediaStream& stream, Packet packet) {
  logPacket("\nReceived connectivity check response.", *packet);
  StreamIce& state = stream.ice;
  const stun::message& m = packet->message;
  PairRef pair;
  for (const auto& p : state.checkList)
    if (p->check.transaction_id == m.transaction_id) {
      pair = p;
      break;
    }
  if (!pair || (pair->state != pair_state::waiting && pair->state != pair_state::in_progress)) return;
  if (m.message_class == stun::error) {
    stun::error_code e;
    const stun::attribute_position p = stun::find_attribute(m.attributes, stun::attribute::error_code);
    const bool read = p.offset < m.attributes.size() && stun::get_error_code(m.attributes, p.value_offset(), p.length, e);
    if (read && e.error_class == 4 && e.number == 87) {
      if (pair->check.role == role) switchRole();
      if (pair->state == pair_state::in_progress) {
        pair->state = pair_state::waiting;
        enqueue(state, pair);
      }
    } else {
      fail(stream, pair);
    }
  } else {
    address mapped;
    const bool symmetric = sameTransportAddress(packet->remoteAddress, pair->remote->address) &&
                           sameTransportAddress(packet->localAddress, sendingBase(*pair->local).address);
    const bool found = findAddress(m, stun::attribute::xor_mapped_address, true, mapped) ||
                       findAddress(m, stun::attribute::xor_mapped_address_obsolete, true, mapped) ||
                       findAddress(m, stun::attribute::mapped_address, false, mapped);
    if (symmetric && found)
      processSuccessResponse(stream, pair, mapped);
    else
      fail(stream, pair);
  }
  finishCheck(stream, pair);
}

void Session::Ice::fail(MediaStream& stream, const PairRef& pair) {
  if (pair->state == pair_state::waiting) dequeue(stream.ice, pair.get());
  pair->state = pair_state::failed;
}

void Session::Ice::processTimedOutRequest(MediaStream& stream, Packet packet) {
  logPacket("\nConnectivity check timed out.", *packet, "Packet");
  PairRef pair;
  for (const auto& p : stream.ice.checkList)
    if (p->check.transaction_id == packet->message.transaction_id) {
      pair = p;
      break;
    }
  if (!pair || pair->state != pair_state::in_progress) return;
  pair->state = pair_state::failed;
  finishCheck(stream, pair);
}

void Session::Ice::unfreezeOthers(MediaStream& stream, const ice::candidate_pair& valid) {
  for (int32_t i = 0; i < streamCount; ++i) {
    MediaStream& other = *streams[i];
    if (&other == &stream) continue;
    ice::pair_list& list = other.ice.checkList;
    if (list.has_waiting()) {
      list.unfreeze_foundation(valid.foundation.ref());
    } else if (list.all_frozen()) {
      list.unfreeze_foundation(valid.foundation.ref());
      if (list.all_frozen()) list.set_initial_states();
    }
  }
}

void Session::Ice::processSuccessResponse(MediaStream& stream, const PairRef& pair, const address& mapped) {
  StreamIce& state = stream.ice;
  CandidateRef local;
  for (const auto& c : state.localCandidates)
    if (sameTransportAddress(c->address, mapped)) {
      local = c;
      break;
    }
  if (!local) {
    local = ice::make_peer_reflexive_candidate(pair->local, mapped);
    state.localCandidates.push_back(local);
  }
  PairRef valid;
  for (const auto& p : state.checkList)
    if (p->local == local && p->remote == pair->remote) {
      valid = p;
      break;
    }
  if (!valid) {
    valid = PairRef(new ice::candidate_pair(local, pair->remote, role));
    valid->check.transaction_id.generate();
  }
  if (valid != pair) valid->generating_pair = pair;
  if (!isOneOf(state.validList, valid.get())) state.validList.insert_by_priority(valid);
  if (pair->state == pair_state::waiting) dequeue(state, pair.get());
  pair->state = pair_state::succeeded;
  state.checkList.unfreeze_foundation(pair->foundation.ref());
  if (allComponentsHaveValidPair(stream)) unfreezeOthers(stream, *valid);
  valid->nominated = pair->nominated;
}

bool Session::Ice::allComponentsHaveValidPair(const MediaStream& stream) const {
  bool rtp = false, rtcp = false;
  for (const auto& p : stream.ice.validList) {
    if (!p->local || !p->remote) continue;
    if (p->local->component == 1 && p->remote->component == 1) rtp = true;
    if (p->local->component == 2 && p->remote->component == 2) rtcp = true;
  }
  return rtp && (rtcp || !stream.ice.checkList.has_component(2));
}

// ----------------------------------------------------------------- sending

void Session::Ice::tick() {
  for (int32_t i = 0; i < streamCount; ++i) {
    MediaStream& stream = *streams[i];
    StreamNetwork* n = stream.streamNetwork();
    if (!stream.info || !n || n->state() == Private::Network::Error) continue;
    StreamIce& state = stream.ice;
    PairRef next;
    if (!state.triggered.empty()) {
      next = state.triggered[state.triggered.size() - 1];
      state.triggered.erase(state.triggered.size() - 1);
    } else if (PairRef w = state.checkList.first_in_state(pair_state::waiting)) {
      next = w;
    } else if (PairRef f = state.checkList.first_in_state(pair_state::frozen)) {
      next = f;
    }
    if (next) sendCheck(stream, next);
  }
}

void Session::Ice::sendCheck(MediaStream& stream, const PairRef& pair) {
  using namespace Private::UdpSocketStun;
  Packet packet(new IcePacket);
  stun::message& m = packet->message;
  m.message_class = stun::request;
  m.method = stun::binding;
  m.transaction_id = pair->check.transaction_id;
  setAttribute(m.attributes, stun::attribute::priority, [&](kivo::array<uint8_t>& a, int32_t at, int32_t old) {
    return stun::set_uint32(a, at, old, pair->local->peer_reflexive_priority);
  });
  const bool controlled = role == ice::role::controlled;
  setAttribute(m.attributes, controlled ? stun::attribute::ice_controlled : stun::attribute::ice_controlling,
               [&](kivo::array<uint8_t>& a, int32_t at, int32_t old) { return stun::set_uint64(a, at, old, tieBreaker); });
  if (!controlled && pair->nominated)
    setAttribute(m.attributes, stun::attribute::use_candidate,
                 [](kivo::array<uint8_t>& a, int32_t at, int32_t old) { return stun::set_bytes(a, at, old, {}); });
  packet->component = pair->local->component;
  packet->localAddress = sendingBase(*pair->local).address;
  packet->remoteAddress = pair->remote->address;
  pair->check.role = role;
  pair->state = pair_state::in_progress;
  sendMessage(stream, std::move(packet));
}

void Session::Ice::sendMessage(MediaStream& stream, Packet packet) {
  stun::message& m = packet->message;
  const bool request = m.message_class == stun::request;
  if (request) {
    kivo::string user(stream.ice.remote.credentials.ufrag);
    user.append(':');
    user.append(stream.ice.local.ufrag);
    Private::UdpSocketStun::setAttribute(
        m.attributes, stun::attribute::username,
        [&](kivo::array<uint8_t>& a, int32_t at, int32_t old) { return stun::set_text(a, at, old, user.ref()); }, true);
  }
  const kivo::string& password = request ? stream.ice.remote.credentials.password : stream.ice.local.password;
  packet->encoded.clear();
  if (!stun::encode_short_term(m, packet->encoded, password.ref(), true)) return;
  if (Private::Network* n = networkOf(stream)) n->iceWritePacket(std::move(packet));
}

void Session::Ice::sendSuccessResponse(MediaStream& stream, Packet request) {
  stun::message& m = request->message;
  m.message_class = stun::success;
  m.attributes.clear();
  Private::UdpSocketStun::setXorAddress(m, stun::attribute::xor_mapped_address, request->remoteAddress);
  request->integrityInput.clear();
  request->timedOut = false;
  sendMessage(stream, std::move(request));
}

void Session::Ice::sendRoleConflictResponse(MediaStream& stream, Packet request) {
  stun::message& m = request->message;
  m.message_class = stun::error;
  m.attributes.clear();
  stun::error_code e;
  e.error_class = 4;
  e.number = 87;
  e.reason = "Role Conflict";
  Private::UdpSocketStun::setAttribute(m.attributes, stun::attribute::error_code,
                                       [&](kivo::array<uint8_t>& a, int32_t at, int32_t old) {
                                         return stun::set_error_code(a, at, old, e);
                                       });
  request->integrityInput.clear();
  request->timedOut = false;
  sendMessage(stream, std::move(request));
}

// -------------------------------------------------------- nomination, end

void Session::Ice::nominate(MediaStream& stream, int32_t component) {
  StreamIce& state = stream.ice;
  for (int32_t i = 0; i < state.validList.size(); ++i) {
    const PairRef valid = state.validList[i];
    if (!valid->local || !valid->remote || valid->local->component != component ||
        valid->remote->component != component)
      continue;
    const PairRef pair = valid->generating_pair ? valid->generating_pair : valid;
    if (pair->nominated) return;
    // Checked again with USE-CANDIDATE; the answer makes it valid again.
    state.validList.erase(i);
    pair->nominated = true;
    pair->state = pair_state::waiting;
    enqueue(state, pair);
    return;
  }
}

void Session::Ice::finishCheck(MediaStream& stream, const PairRef& pair) {
  StreamIce& state = stream.ice;
  if (!pair->nominated) {
    if (StreamNetwork* n = stream.streamNetwork()) {
      // Media may flow over the best valid pairs before any nomination.
      if (state.checkListState == check_list_state::running && allComponentsHaveValidPair(stream)) {
        PairRef best[2];
        for (const auto& v : state.validList)
          for (int c = 1; c <= 2; ++c)
            if (!best[c - 1] && v->local && v->local->component == c) best[c - 1] = v;
        state.selectedRtp = best[0];
        state.selectedRtcp = best[1];
      }
      session.startOrUpdateNetwork(stream, *n);
    }
  }
  if (state.checkList.all_done() && state.checkListState == check_list_state::running) {
    if (!allComponentsHaveValidPair(stream)) {
      state.checkListState = check_list_state::failed;
    } else if (role == ice::role::controlling) {
      nominate(stream, 1);
      nominate(stream, 2);
      for (int32_t i = 0; i < streamCount; ++i)
        if (streams[i] != &stream && streams[i]->ice.checkList.all_frozen()) streams[i]->ice.checkList.set_initial_states();
    }
  }
  if (auto r = kivo::incident::report::debug(KIVO_HERE, session.common_.tag); r.entry) {
    r.append_message("Rtp::Session::Ice::finishCheck");
    r.append_message("\nAn ICE check finished.");
    r.add_field("ICE State", dumpState(true, true, &stream, pair.get()).ref());
  }
  concludeIfPossible();
}

void Session::Ice::concludeIfPossible() {
  for (int32_t s = 0; s < streamCount; ++s) {
    MediaStream& stream = *streams[s];
    StreamIce& state = stream.ice;
    if (state.checkListState != check_list_state::running) continue;
    PairRef n[2] = {state.validList.first_nominated(1), state.validList.first_nominated(2)};
    if (n[0] || n[1]) {
      for (int32_t i = state.checkList.size(); i-- > 0;) {
        const PairRef p = state.checkList[i];
        const int32_t c = componentOf(*p);
        if (c < 1 || c > 2 || !n[c - 1]) continue;
        if (p->state != pair_state::frozen && p->state != pair_state::waiting && p->state != pair_state::in_progress)
          continue;
        if (p->state == pair_state::in_progress) {
          const PairRef lowest = state.validList.last_nominated(c);
          if (lowest && p->priority >= lowest->priority) continue;
          if (Private::Network* net = networkOf(stream)) net->iceCancelRequest(p->check.transaction_id.bytes);
        }
        dequeue(state, p.get());
        state.checkList.erase(i);
      }
    }
    if (!n[0] || (state.checkList.has_component(2) && !n[1])) continue;
    state.checkListState = check_list_state::completed;
    state.selectedRtp = n[0];
    state.selectedRtcp = n[1];
    StreamNetwork* net = stream.streamNetwork();
    if (net) session.startOrUpdateNetwork(stream, *net);
    if (role == ice::role::controlling && !state.updateOfferNeeded && net) {
      const address& rtp = stream.info ? stream.info->rtpAddress : state.remote.rtpAddress;
      const address& rtcp = stream.info ? stream.info->rtcpAddress : state.remote.rtcpAddress;
      const bool same = sameTransportAddress(net->current[0], net->defaultLocalRtp) &&
                        sameTransportAddress(net->current[2], rtp) &&
                        sameTransportAddress(net->current[1], net->defaultLocalRtcp) &&
                        sameTransportAddress(net->current[3], rtcp);
      state.updateOfferNeeded = !same;
    }
  }
  // All streams completed, or none running and not all failed.
  const check_list_state overall = overallState();
  if (overall == check_list_state::completed) {
    for (int32_t s = 0; s < streamCount; ++s) {
      StreamIce& state = streams[s]->ice;
      if (state.checkListState != check_list_state::completed) continue;
      if (role == ice::role::controlling && !updateOurOffer) updateOurOffer = state.updateOfferNeeded;
      state.updateOfferNeeded = false;
    }
  }
  if (overall != check_list_state::running) logIceState("\nThe ICE reached (or was updated in) a final state.", nullptr, nullptr);
}

check_list_state Session::Ice::overallState() const {
  int32_t completed = 0, running = 0, failed = 0;
  for (int32_t s = 0; s < streamCount; ++s) {
    const check_list_state st = streams[s]->ice.checkListState;
    completed += st == check_list_state::completed;
    running += st == check_list_state::running;
    failed += st == check_list_state::failed;
  }
  if (completed == streamCount) return check_list_state::completed;
  if (running) return check_list_state::running;
  if (failed == streamCount) return check_list_state::failed;
  return check_list_state::completed;
}

void Session::Ice::switchRole() {
  setRole(role == ice::role::controlled ? ice::role::controlling : ice::role::controlled);
  if (auto r = kivo::incident::report::debug(KIVO_HERE, session.common_.tag); r.entry) {
    r.append_message("Rtp::Session::Ice::switchRole");
    r.append_message(kivo::format("\nSwitched our role to %{}.", ice::role_text(role)).ref());
  }
  for (int32_t s = 0; s < streamCount; ++s) {
    StreamIce& state = streams[s]->ice;
    for (const auto& p : state.checkList) p->priority = ice::pair_priority(*p->local, *p->remote, role);
    state.checkList.sort_by_priority();
    if (auto r = kivo::incident::report::debug(KIVO_HERE, session.common_.tag); r.entry) {
      r.append_message("Rtp::Session::Ice::switchRole");
      r.append_message("\nUpdated check list for media stream.");
      r.add_field("Media Index", state.remote.mediaIndex);
      ice::check_list list;
      list.pairs = state.checkList;
      list.state = state.checkListState;
      r.add_field("Check List", list.to_text(0).ref());
    }
  }
  // Checks that all finished while we were controlled nominated nothing; as
  // the controlling agent now, we nominate as the last finished check would
  // have, or the stream would wait for a nomination for ever.
  if (role == ice::role::controlling)
    for (int32_t s = 0; s < streamCount; ++s) {
      MediaStream& stream = *streams[s];
      if (stream.ice.checkListState == check_list_state::running && stream.ice.checkList.all_done() &&
          allComponentsHaveValidPair(stream)) {
        nominate(stream, 1);
        nominate(stream, 2);
      }
    }
}

// -------------------------------------------------------------- the dump

void Session::Ice::logIceState(const char* headline, const MediaStream* only, const ice::candidate_pair* pair) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, session.common_.tag); r.entry) {
    r.append_message("Rtp::Session::Ice::concludeIfPossible");
    r.append_message(headline);
    r.add_field("ICE State", dumpState(true, true, only, pair).ref());
  }
}

kivo::string Session::Ice::dumpState(bool omitLocalCandidates, bool omitRemoteInfo, const MediaStream* only,
                                     const ice::candidate_pair* pair) const {
  kivo::xml::tree root("Ice");
  root.add("State", ice::check_list_state_text(overallState()).ref());
  root.add("Role", ice::role_text(role).ref());
  root.add("RoleTieBreaker", kivo::format("%{}", tieBreaker).ref());
  root.add("UpdateOurOffer", yesNo(updateOurOffer));
  for (int32_t s = 0; s < streamCount; ++s) {
    const MediaStream& stream = *streams[s];
    if (only && only != &stream) continue;
    const StreamIce& state = stream.ice;
    kivo::xml::tree& m = root.add("MediaStream");
    m.add("Index", kivo::convert::int_to_text(state.remote.mediaIndex).ref());
    kivo::xml::tree& local = m.add("LocalInfo");
    local.add("Ufrag", state.local.ufrag.ref());
    local.add("Password", kivo::string(state.local.password.size(), '*').ref());
    if (!omitLocalCandidates) {
      kivo::xml::tree& list = local.add("CandidateList");
      list.add("CandidateCount", kivo::convert::int_to_text(state.localCandidates.size()).ref());
      for (const auto& c : state.localCandidates) c->to_xml(list.add("Candidate"), true);
    }
    if (pair) {
      pair->to_xml(local.add("PartialCheckList").add("CandidatePair"), true);
    } else {
      ice::check_list list;
      list.pairs = state.checkList;
      list.state = state.checkListState;
      list.to_xml(local.add("CheckList"));
    }
    ice::valid_list_to_xml(state.validList, local.add("ValidList"));
    local.add("TriggeredCheckQueue").add("PairCount", kivo::convert::int_to_text(state.triggered.size()).ref());
    kivo::xml::tree& selected = local.add("SelectedPairs");
    if (state.selectedRtp) state.selectedRtp->to_xml(selected.add("Rtp"), true);
    if (state.selectedRtcp) state.selectedRtcp->to_xml(selected.add("Rtcp"), true);
    if (omitRemoteInfo) continue;
    kivo::xml::tree& remote = m.add("RemoteInfo");
    remote.add("Lite", yesNo(state.remote.lite));
    remote.add("Mismatch", yesNo(state.remote.mismatch));
    state.remote.credentials.to_xml(remote.add("Credentials"));
    kivo::xml::tree& list = remote.add("CandidateList");
    list.add("CandidateCount", kivo::convert::int_to_text(state.remote.candidates.size()).ref());
    for (const auto& c : state.remote.candidates) c->to_xml(list.add("Candidate"), false);
    if (state.remote.hasRemoteCandidates) {
      kivo::xml::tree& rc = remote.add("RemoteCandidates");
      rc.add("Rtp", state.remote.remoteCandidates.rtp.to_string().ref());
      rc.add("Rtcp", state.remote.remoteCandidates.rtcp.to_string().ref());
    }
  }
  return kivo::xml::tree::to_string(root, 2, 0);
}

// ------------------------------------------------------------------- stop

void Session::Ice::resetStream(MediaStream& stream) {
  StreamIce& state = stream.ice;
  state.checkList.clear();
  state.checkListState = check_list_state::running;
  state.validList.clear();
  state.triggered.clear();
  state.selectedRtp.reset();
  state.selectedRtcp.reset();
  if (StreamNetwork* n = stream.streamNetwork())
    if (n->network) n->network->iceReset();
}

void Session::Ice::stop() {
  for (int32_t s = 0; s < streamCount; ++s) {
    MediaStream& stream = *streams[s];
    resetStream(stream);
    StreamIce& state = stream.ice;
    state.local.generate();
    state.localCandidates.clear();
    state.previousCheckList.clear();
    state.previousCheckListState = check_list_state::running;
    state.updateOfferNeeded = false;
    state.remote = StreamIce::Remote();
  }
  setRole(ice::role::controlling);
  tieBreaker = drawTieBreaker();
  streams[0] = streams[1] = nullptr;
  streamCount = 0;
  updateOurOffer = false;
}

}  // namespace Rtp

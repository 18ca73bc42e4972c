// fuzz-label: s14
// link: siplib
// Arbitrary STUN messages into the session's ICE agent (requests, answers to
// its checks, indications, other methods, messages back from the socket as
// timed out), with valid integrity added by the harness so that the checks
// reach the request and response handling: nothing crashes, the learnt
// candidates stay bounded.
//
// Input: byte 0 flags (bits 0-1 class; bit 2 our user name; bit 3 the first
// pair's transaction id; bit 4 timed out; bit 5 component 2; bit 6 the
// wrong key; bit 7 the method from byte 1), byte 1 the source (0-3 a known
// remote candidate, else a new port), then the attribute area.
#include <cstdint>
#include <cstdlib>

#include "Rtp_UdpSocketStun.h"
#include "ice_agent_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace stun = kivo::network::stun;
  if (size < 2 || size > 4096) return 0;
  ice_agent_fixture::Agent agent;
  Rtp::Session& s = *agent.session;
  Rtp::Session::StreamIce& state = s.audio.ice;
  // Several messages per input, separated by a zero length byte pair.
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t flags = data[at];
    const uint8_t source = data[at + 1];
    at += 2;
    size_t end = at;
    while (end < size && !(end + 1 < size && data[end] == 0xFF && data[end + 1] == 0xFE)) ++end;
    stun::message m;
    m.message_class = stun::message_class(flags & 3);
    m.method = (flags & 0x80) ? int32_t(source & 0x0F) : int32_t(stun::binding);
    if ((flags & 8) && !state.checkList.empty())
      m.transaction_id = state.checkList[0]->check.transaction_id;
    else
      m.transaction_id.generate();
    if (flags & 4) {
      kivo::string user(state.local.ufrag);
      user.append(":");
      user.append(ice_agent_fixture::remoteUfrag);
      Rtp::Private::UdpSocketStun::setText(m.attributes, stun::attribute::username, user.ref());
    }
    const size_t n = (end - at) & ~size_t(3);
    for (size_t i = 0; i < n; ++i) m.attributes.push_back(data[at + i]);
    const bool request = m.message_class == stun::request;
    kivo::string key = request ? state.local.password : kivo::string(ice_agent_fixture::remotePassword);
    if (flags & 0x40) key.append("x");
    kivo::array<uint8_t> wire;
    if (stun::encode_short_term(m, wire, key.ref(), true)) {
      kivo::network::address from;
      if (source < 4) {
        from = state.remote.candidates[source]->address;
      } else {
        from.ipv4 = 0xC0000264;
        from.port = uint16_t(1000 + source);
      }
      kivo::network::address local = state.localCandidates[source % 4]->address;
      kivo::auto_ptr<Rtp::Session::Ice::IcePacket> p =
          ice_agent_fixture::Agent::deliver(wire, local, from, (flags & 0x20) ? 2 : 1);
      if (p) {
        p->timedOut = (flags & 0x10) != 0;
        s.ice->processPacket(s.audio, std::move(p));
      }
    }
    s.ice->tick();
    if (state.remote.learnt > Rtp::Session::Ice::MaxLearntRemoteCandidates) abort();
    at = end + 2;
  }
  return 0;
}

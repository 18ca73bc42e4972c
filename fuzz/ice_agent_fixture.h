#pragma once
// A session whose ICE agent runs one audio stream without a network: four
// local host candidates, four remote ones, the check list formed and the
// initial pairs waiting. What the agent sends is built and encoded, then
// dropped for want of a network. Shared by the ICE fuzz target and the ICE
// benchmark.
#include <cstdint>

#include "Rtp_IceAgent.h"
#include "Rtp_MediaContext.h"
#include "kivo_format.h"
#include "kivo_msg_loop.h"
#include "kivo_net_stun.h"

namespace ice_agent_fixture {

inline const char* const remoteUfrag = "peer";
inline const char* const remotePassword = "peer-password-0123456789";

struct Agent {
  Agent() {
    context = Rtp::MediaContext::create(kivo::shared_ptr<kivo::message::dispatcher>(),
                                        Rtp::MediaContext::AudioCodecInfos(), Rtp::MediaContext::VideoCodecInfos());
    kivo::auto_ptr<Rtp::Settings> settings(new Rtp::Settings);
    settings->NatTraversal.Mode = Rtp::Settings::NatTraversalMode::IceWithStun;
    session = Rtp::Session::create(*context, 1, settings, 1, 0, 0, Rtp::Session::Media::Audio, nullptr, "IceFixture");
    namespace ice = kivo::network::ice;
    Rtp::Session::StreamIce& state = session->audio.ice;
    for (uint32_t i = 0; i < 4; ++i) {
      ice::counted<ice::candidate> local = ice::make_candidate();
      local->address.ipv4 = 0x7F000001;
      local->address.port = uint16_t(5000 + i);
      local->priority = (126u << 24) + ((0xFFFFu - i) << 8) + 255;
      local->peer_reflexive_priority = (110u << 24) + ((0xFFFFu - i) << 8) + 255;
      local->foundation = local->compute_foundation();
      state.localCandidates.push_back(local);
      ice::counted<ice::candidate> remote = ice::make_candidate();
      remote->address.ipv4 = 0xC0000201 + i;  // 192.0.2.1 ...
      remote->address.port = uint16_t(6000 + i);
      remote->priority = (126u << 24) + ((0xFFFFu - i) << 8) + 255;
      remote->foundation = kivo::format("%{}", int32_t(i + 1));
      state.remote.candidates.push_back(remote);
    }
    state.remote.mediaIndex = 0;
    state.remote.credentials.ufrag = remoteUfrag;
    state.remote.credentials.password = remotePassword;
    kivo::auto_ptr<ice::check_list> list =
        ice::form_check_list(state.localCandidates, state.remote.candidates, ice::role::controlling);
    state.checkList = list->pairs;
    state.checkList.set_initial_states();
    session->ice->streams[0] = &session->audio;
    session->ice->streamCount = 1;
    session->ice->setRole(ice::role::controlling);
  }
  ~Agent() {
    session.reset();
    context->releaseUse();
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The packet as the stream's network would deliver it: decoded, with the
  // bytes its integrity is checked over; null when the bytes are not STUN.
  static kivo::auto_ptr<Rtp::Session::Ice::IcePacket> deliver(const kivo::array<uint8_t>& wire,
                                                               const kivo::network::address& local,
                                                               const kivo::network::address& from, int32_t component) {
    kivo::auto_ptr<Rtp::Session::Ice::IcePacket> p(new Rtp::Session::Ice::IcePacket);
    if (!kivo::network::stun::decode(p->message, p->integrityInput, wire.data(), wire.size())) return nullptr;
    p->encoded = wire;
    p->component = component;
    p->localAddress = local;
    p->remoteAddress = from;
    return p;
  }

  kivo::message_loop loop;
  Rtp::MediaContext* context = nullptr;
  kivo::auto_ptr<Rtp::Session> session;
};

}  // namespace ice_agent_fixture

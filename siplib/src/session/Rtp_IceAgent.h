#pragma once
// The session's ICE agent: full ICE connectivity checks for the session's
// audio and video streams once both sides do ICE. It owns no socket: its
// Binding messages travel through the streams' networks, whose media
// sockets retransmit requests and hand back answers and time-outs. It
// answers the peer's checks, resolves role conflicts, nominates pairs when
// controlling and concludes each stream's check list; the chosen pairs go to
// the stream's network.
//
// Everything here runs on the session's message-loop thread.
#include <cstdint>

#include "Rtp_Session.h"
#include "Rtp_UdpSocket.h"

namespace Rtp {

class Session::Ice {
 public:
  using IcePacket = Private::UdpSocket::IcePacket;
  using Packet = kivo::auto_ptr<IcePacket>;
  using PairRef = kivo::network::ice::counted<kivo::network::ice::candidate_pair>;
  using CandidateRef = kivo::network::ice::counted<kivo::network::ice::candidate>;

  // A further new source of checks is answered but adds no peer-reflexive
  // candidate beyond this many per stream.
  static constexpr int32_t MaxLearntRemoteCandidates = 100;

  explicit Ice(Session& session);
  Ice(const Ice&) = delete;
  Ice& operator=(const Ice&) = delete;
  ~Ice();

  Session& session;
  kivo::network::ice::role role = kivo::network::ice::role::controlling;
  uint64_t tieBreaker = 0;
  // The streams taking part, ordered by media index.
  MediaStream* streams[2] = {};
  int32_t streamCount = 0;
  bool updateOurOffer = false;
  Private::UdpSocket::IcePacketQueue received;

  // Takes the packets queued at the stream's network and processes them.
  void packetsAvailable(MediaStream& stream);
  // The one-shot callback on the stream's network.
  void installCallback(MediaStream& stream);
  void processPacket(MediaStream& stream, Packet packet);
  void processRequest(MediaStream& stream, Packet packet);
  void processResponse(MediaStream& stream, Packet packet);
  void processTimedOutRequest(MediaStream& stream, Packet packet);
  void processSuccessResponse(MediaStream& stream, const PairRef& pair, const kivo::network::address& mapped);
  // One check per stream at most.
  void tick();
  void sendCheck(MediaStream& stream, const PairRef& pair);
  void sendMessage(MediaStream& stream, Packet packet);
  void sendSuccessResponse(MediaStream& stream, Packet request);
  void sendRoleConflictResponse(MediaStream& stream, Packet request);
  void finishCheck(MediaStream& stream, const PairRef& pair);
  void concludeIfPossible();
  void switchRole();
  bool allComponentsHaveValidPair(const MediaStream& stream) const;
  // Completed with no stream; else Running while one runs, Failed when all
  // failed, Completed otherwise.
  kivo::network::ice::check_list_state overallState() const;
  // The "Ice" tree as text; passwords never appear.
  kivo::string dumpState(bool omitLocalCandidates, bool omitRemoteInfo, const MediaStream* only,
                         const kivo::network::ice::candidate_pair* pair) const;
  // Back to the initial state: fresh credentials and tie-breaker, no streams.
  void stop();
  // Whether the stream's check list is running in the agent.
  bool isRunning() const;

  // Helpers of the agent and of starting ICE.
  static void enqueue(StreamIce& ice, const PairRef& pair);
  static void dequeue(StreamIce& ice, const kivo::network::ice::candidate_pair* pair);
  static void resetStream(MediaStream& stream);
  void setRole(kivo::network::ice::role r);

 private:
  void ignore(const IcePacket& packet, const char* reason);
  void logPacket(const char* headline, const IcePacket& packet, const char* packetField = "Received Packet");
  void logIceState(const char* headline, const MediaStream* only, const kivo::network::ice::candidate_pair* pair);
  void fail(MediaStream& stream, const PairRef& pair);
  void unfreezeOthers(MediaStream& stream, const kivo::network::ice::candidate_pair& valid);
  void nominate(MediaStream& stream, int32_t component);
  Private::Network* networkOf(const MediaStream& stream) const;
};

// Equal IP and port (host texts play no part).
bool sameTransportAddress(const kivo::network::address& a, const kivo::network::address& b) noexcept;

}  // namespace Rtp

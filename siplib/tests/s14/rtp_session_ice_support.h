#pragma once
// Binding requests written by hand for a session's ICE agent, and the
// answers read back on a socket of the test.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "Rtp_IceAgent.h"
#include "kivo_net_stun.h"

namespace test_peers {
class child_process;
}

namespace rtp_session_test {

// coturn on a free loopback port, answering STUN only (a session does ICE
// only with a server to ask), or relaying too (user "u", password "p").
// `configure` turns ICE on with it ("Ice with Turn" when it relays).
struct StunServer {
  explicit StunServer(bool relay = false);
  ~StunServer();
  void configure(Rtp::Settings& s) const;
  int port = 0;
  bool relay = false;
  std::filesystem::path dir;
  std::unique_ptr<test_peers::child_process> process;
};

struct CheckSpec {
  enum class User { Ours, Foreign, UfragOnly, None };
  User user = User::Ours;
  bool wrongPassword = false;
  bool controlling = false;  // ICE-CONTROLLED, as the peer of a controlling agent
  uint64_t tieBreaker = 1;
  bool useCandidate = false;
  uint32_t priority = 0x6E0001FF;
};

// A request to the session's audio stream as its network would deliver it:
// decoded, with the bytes its integrity is checked over.
kivo::auto_ptr<Rtp::Session::Ice::IcePacket> craftRequest(Rtp::Session& s, const CheckSpec& spec,
                                                           const kivo::network::address& local,
                                                           const kivo::network::address& from);
// Runs the loop until a STUN answer arrives on the socket (false after the
// bound); the agent's own checks to the socket are passed over.
bool receiveStun(int fd, kivo::network::stun::message& out, int32_t ms = 20000);
// 100 x class + number of the ERROR-CODE; -1 without one.
int32_t errorNumber(const kivo::network::stun::message& m);

}  // namespace rtp_session_test

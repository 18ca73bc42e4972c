#include "rtp_session_ice_support.h"

#include <sys/socket.h>

#include <string>
#include <vector>

#include "Rtp_UdpSocketStun.h"
#include "test_peers.h"
#include "rtp_session_net_support.h"

namespace rtp_session_test {

namespace stun = kivo::network::stun;
using Rtp::Private::UdpSocketStun::setAttribute;

StunServer::StunServer(bool relaying) : relay(relaying) {
  port = test_peers::free_loopback_port();
  dir = std::filesystem::temp_directory_path() / ("s14-stun-" + std::to_string(::getpid()) + "-" + std::to_string(port));
  std::filesystem::create_directories(dir);
  std::vector<std::string> arguments = {"turnserver", "-n", "-L", "127.0.0.1", "-p", std::to_string(port),
                                        "--no-tls", "--no-dtls", "--no-cli", "--no-stdout-log", "--log-file",
                                        (dir / "turn.log").string(), "--pidfile", (dir / "turn.pid").string(),
                                        "--userdb", (dir / "turn.db").string()};
  if (relay) {
    const int low = 20000 + (port % 20000);
    for (const std::string& a : {std::string("--lt-cred-mech"), std::string("--user"), std::string("u:p"),
                                 std::string("--realm"), std::string("r"), std::string("--allow-loopback-peers"),
                                 std::string("-E"), std::string("127.0.0.1"), std::string("--min-port"),
                                 std::to_string(low), std::string("--max-port"), std::to_string(low + 50)})
      arguments.push_back(a);
  } else {
    arguments.push_back("--stun-only");
  }
  process.reset(new test_peers::child_process(arguments, (dir / "turn.out").string()));
}

StunServer::~StunServer() {
  process.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

void StunServer::configure(Rtp::Settings& s) const {
  s.NatTraversal.Mode =
      relay ? Rtp::Settings::NatTraversalMode::IceWithTurn : Rtp::Settings::NatTraversalMode::IceWithStun;
  Rtp::Settings::TurnServer t;
  t.Address.ipv4 = 0x7F000001;
  t.Address.port = uint16_t(port);
  if (relay) {
    t.UserName = "u";
    t.Password = "p";
  }
  s.NatTraversal.TurnServers.push_back(t);
}

kivo::auto_ptr<Rtp::Session::Ice::IcePacket> craftRequest(Rtp::Session& s, const CheckSpec& spec,
                                                           const kivo::network::address& local,
                                                           const kivo::network::address& from) {
  stun::message m;
  m.transaction_id.generate();
  setAttribute(m.attributes, stun::attribute::priority, [&](kivo::array<uint8_t>& a, int32_t at, int32_t old) {
    return stun::set_uint32(a, at, old, spec.priority);
  });
  setAttribute(m.attributes, spec.controlling ? stun::attribute::ice_controlling : stun::attribute::ice_controlled,
               [&](kivo::array<uint8_t>& a, int32_t at, int32_t old) {
                 return stun::set_uint64(a, at, old, spec.tieBreaker);
               });
  if (spec.useCandidate)
    setAttribute(m.attributes, stun::attribute::use_candidate,
                 [](kivo::array<uint8_t>& a, int32_t at, int32_t old) { return stun::set_bytes(a, at, old, {}); });
  kivo::string user;
  switch (spec.user) {
    case CheckSpec::User::Ours:
      user = s.audio.ice.local.ufrag;
      user.append(":peer");
      break;
    case CheckSpec::User::Foreign:
      user = "zzzz:peer";
      break;
    case CheckSpec::User::UfragOnly:
      user = s.audio.ice.local.ufrag;
      user.append(':');
      break;
    case CheckSpec::User::None:
      break;
  }
  if (spec.user != CheckSpec::User::None)
    setAttribute(m.attributes, stun::attribute::username, [&](kivo::array<uint8_t>& a, int32_t at, int32_t old) {
      return stun::set_text(a, at, old, user.ref());
    });
  kivo::array<uint8_t> wire;
  const kivo::string password = spec.wrongPassword ? kivo::string("not-the-password-at-all") : s.audio.ice.local.password;
  stun::encode_short_term(m, wire, password.ref(), true);
  kivo::auto_ptr<Rtp::Session::Ice::IcePacket> p(new Rtp::Session::Ice::IcePacket);
  stun::decode(p->message, p->integrityInput, wire.data(), wire.size());
  p->encoded = wire;
  p->component = 1;
  p->localAddress = local;
  p->remoteAddress = from;
  return p;
}

bool receiveStun(int fd, stun::message& out, int32_t ms) {
  bool got = false;
  pumpUntil(
      [&] {
        uint8_t buffer[1500];
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return false;
        kivo::array<uint8_t> integrity;
        got = stun::decode(out, integrity, buffer, int32_t(n)) && out.message_class != stun::request;
        return got;
      },
      ms);
  return got;
}

int32_t errorNumber(const stun::message& m) {
  const stun::attribute_position p = stun::find_attribute(m.attributes, stun::attribute::error_code);
  stun::error_code e;
  if (p.offset >= m.attributes.size() || !stun::get_error_code(m.attributes, p.value_offset(), p.length, e)) return -1;
  return e.error_class * 100 + e.number;
}

}  // namespace rtp_session_test

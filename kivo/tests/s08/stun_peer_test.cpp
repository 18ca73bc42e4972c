// The codec against real peers: a TURN exchange with coturn (long-term
// credentials, Allocate, CreatePermission, ChannelBind), Binding answers of
// coturn and stund, and messages both ways with aioice's STUN module.
#include <gtest/gtest.h>

#include <filesystem>

#include "kivo_net_stun.h"
#include "stun_support.h"
#include "test_peers.h"

using namespace stun_test;
namespace attr = kivo::network::stun::attribute;
using kivo::array;
using kivo::network::address;

namespace {

struct answer {
  stun::message m;
  array<uint8_t> input;
  bool ok = false;
};

answer ask(udp_client& c, uint16_t port, const array<uint8_t>& request) {
  answer a;
  const std::vector<uint8_t> bytes = c.exchange(port, std::vector<uint8_t>(request.begin(), request.end()));
  a.ok = !bytes.empty() && stun::decode(a.m, a.input, bytes.data(), int32_t(bytes.size()));
  return a;
}

address read_address(const stun::message& m, uint16_t type, bool xored) {
  address a;
  const stun::attribute_position at = stun::find_attribute(m.attributes.ref(), type);
  EXPECT_TRUE(stun::get_address(m.attributes.ref(), at.value_offset(), at.length, a)) << type;
  if (xored) stun::xor_address(a, m.transaction_id);
  return a;
}

std::string read_text(const stun::message& m, uint16_t type) {
  kivo::string t;
  const stun::attribute_position at = stun::find_attribute(m.attributes.ref(), type);
  EXPECT_TRUE(stun::get_text(m.attributes.ref(), at.value_offset(), at.length, t)) << type;
  return s(t);
}

int error_of(const stun::message& m) {
  stun::error_code e;
  const stun::attribute_position at = stun::find_attribute(m.attributes.ref(), attr::error_code);
  if (!stun::get_error_code(m.attributes.ref(), at.value_offset(), at.length, e)) return 0;
  return e.error_class * 100 + e.number;
}

class coturn {
 public:
  coturn()
      : dir_(std::filesystem::temp_directory_path() / ("stun_coturn_" + std::to_string(getpid()))),
        port_(uint16_t(test_peers::free_loopback_port())) {
    std::filesystem::create_directories(dir_);
    process_ = std::make_unique<test_peers::child_process>(std::vector<std::string>{
        "turnserver", "-n", "--no-cli", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
        "--listening-port=" + std::to_string(port_), "--lt-cred-mech", "--user=alice:secret", "--realm=test.local",
        "--no-tls", "--no-dtls", "--allow-loopback-peers", "--userdb=" + (dir_ / "turndb").string(),
        "--pidfile=" + (dir_ / "turn.pid").string(), "--log-file=stdout"});
  }
  ~coturn() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  uint16_t port() const { return port_; }

 private:
  std::filesystem::path dir_;
  uint16_t port_;
  std::unique_ptr<test_peers::child_process> process_;
};

bool have(const char* tool) { return test_peers::tool_on_path(tool); }

TEST(StunPeer, CoturnAllocatesWithLongTermCredentials) {
  if (!have("turnserver")) GTEST_SKIP() << "turnserver (coturn) is not installed";
  coturn server;
  ASSERT_TRUE(wait_for_stun_server(server.port())) << "coturn does not answer";
  udp_client client;

  // Binding: our own socket's address comes back.
  stun::message binding;
  binding.transaction_id.generate();
  array<uint8_t> wire;
  ASSERT_TRUE(stun::encode_plain(binding, wire, true));
  answer mapped = ask(client, server.port(), wire);
  ASSERT_TRUE(mapped.ok);
  EXPECT_EQ(mapped.m.message_class, stun::success);
  EXPECT_EQ(mapped.m.transaction_id, binding.transaction_id);
  EXPECT_EQ(s(read_address(mapped.m, attr::xor_mapped_address, true).to_string()),
            "127.0.0.1:" + std::to_string(client.local_port()));

  // Allocate without credentials: 401 with REALM and NONCE.
  stun::message allocate;
  allocate.method = stun::allocate;
  allocate.transaction_id.generate();
  ASSERT_TRUE(set_attribute(allocate.attributes, attr::requested_transport, [](array<uint8_t>& a, int32_t at, int32_t old) {
    return stun::set_requested_transport(a, at, old, 17);
  }));
  wire.clear();
  ASSERT_TRUE(stun::encode_plain(allocate, wire, true));
  answer challenge = ask(client, server.port(), wire);
  ASSERT_TRUE(challenge.ok);
  ASSERT_EQ(challenge.m.message_class, stun::error) << s(challenge.m.to_text());
  EXPECT_EQ(error_of(challenge.m), 401);
  const std::string realm = read_text(challenge.m, attr::realm);
  const std::string nonce = read_text(challenge.m, attr::nonce);
  EXPECT_EQ(realm, "test.local");
  ASSERT_FALSE(nonce.empty());

  // The signed requests of one allocation.
  auto signed_request = [&](stun::message m) {
    m.transaction_id.generate();
    EXPECT_TRUE(set_text(m.attributes, attr::username, "alice"));
    EXPECT_TRUE(set_text(m.attributes, attr::realm, realm));
    EXPECT_TRUE(set_text(m.attributes, attr::nonce, nonce));
    array<uint8_t> bytes;
    EXPECT_TRUE(stun::encode_long_term(m, bytes, realm.c_str(), "alice", "secret", true));
    answer a = ask(client, server.port(), bytes);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.m.transaction_id, m.transaction_id);
    EXPECT_EQ(a.m.message_class, stun::success) << s(a.m.to_text());
    EXPECT_EQ(a.m.method, m.method);
    EXPECT_EQ(stun::check_integrity(a.m, a.input.ref(), realm.c_str(), "alice", "secret"), stun::long_term_match);
    EXPECT_EQ(stun::check_integrity(a.m, a.input.ref(), realm.c_str(), "alice", "wrong"), stun::no_match);
    return a;
  };
  answer allocated = signed_request(allocate);
  const address relayed = read_address(allocated.m, attr::xor_relayed_address, true);
  EXPECT_EQ(relayed.ipv4, 0x7F000001u);
  EXPECT_NE(relayed.port, 0);
  uint32_t lifetime = 0;
  const stun::attribute_position at = stun::find_attribute(allocated.m.attributes.ref(), attr::lifetime);
  ASSERT_TRUE(stun::get_uint32(allocated.m.attributes.ref(), at.value_offset(), at.length, lifetime));
  EXPECT_GT(lifetime, 0u);

  const address peer = address::from_string("127.0.0.1:40000");
  stun::message permission;
  permission.method = stun::create_permission;
  ASSERT_TRUE(set_address(permission.attributes, attr::xor_peer_address, peer, &permission.transaction_id));
  // The XOR of an IPv4 address does not depend on the id, so the address
  // may be written before the id is drawn.
  signed_request(permission);

  stun::message channel;
  channel.method = stun::channel_bind;
  ASSERT_TRUE(set_attribute(channel.attributes, attr::channel_number, [](array<uint8_t>& a, int32_t at, int32_t old) {
    return stun::set_channel_number(a, at, old, 0x4000);
  }));
  ASSERT_TRUE(set_address(channel.attributes, attr::xor_peer_address, peer, &channel.transaction_id));
  signed_request(channel);
}

TEST(StunPeer, StundAnswersBindingWithOurAddress) {
  if (!have("stund")) GTEST_SKIP() << "stund (stun-server) is not installed";
  const uint16_t primary = uint16_t(test_peers::free_loopback_port());
  uint16_t secondary = uint16_t(test_peers::free_loopback_port());
  if (secondary == primary) secondary = uint16_t(primary + 1);
  test_peers::child_process server(
      {"stund", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", std::to_string(primary), "-o", std::to_string(secondary)});
  udp_client client;
  stun::message binding;
  binding.transaction_id.generate();
  array<uint8_t> wire;
  ASSERT_TRUE(stun::encode_plain(binding, wire, false));
  answer a = ask(client, primary, wire);
  ASSERT_TRUE(a.ok) << "stund does not answer";
  EXPECT_EQ(a.m.message_class, stun::success);
  EXPECT_EQ(a.m.transaction_id, binding.transaction_id);
  EXPECT_EQ(s(read_address(a.m, attr::mapped_address, false).to_string()),
            "127.0.0.1:" + std::to_string(client.local_port()));
  EXPECT_NE(s(a.m.to_text()).find("changed_address: "), std::string::npos) << s(a.m.to_text());
}

TEST(StunPeer, AioiceReadsOursAndWeReadItsMessages) {
  int status = -1;
  const std::string probe = run_python("import aioice.stun\n", &status);
  if (status != 0) GTEST_SKIP() << "python3-aioice is not installed: " << probe;

  // Ours: a Binding request with USERNAME, PRIORITY, ICE-CONTROLLING and
  // USE-CANDIDATE, short-term integrity and fingerprint.
  stun::message m;
  m.transaction_id.generate();
  ASSERT_TRUE(set_text(m.attributes, attr::username, "remote:local"));
  ASSERT_TRUE(set_uint32(m.attributes, attr::priority, 1853817087u));
  ASSERT_TRUE(set_uint64(m.attributes, attr::ice_controlling, 0x1122334455667788ull));
  ASSERT_TRUE(set_text(m.attributes, attr::use_candidate, ""));
  array<uint8_t> ours;
  ASSERT_TRUE(stun::encode_short_term(m, ours, "0123456789abcdefABCDEF", true));
  // And a long-term signed response with an IPv6 XOR address.
  stun::message r;
  r.message_class = stun::success;
  r.method = stun::allocate;
  r.transaction_id.generate();
  ASSERT_TRUE(set_address(r.attributes, attr::xor_relayed_address, address::from_string("[2001:db8::5]:49152"), &r.transaction_id));
  ASSERT_TRUE(set_uint32(r.attributes, attr::lifetime, 600));
  array<uint8_t> ours_long;
  ASSERT_TRUE(stun::encode_long_term(r, ours_long, "test.local", "alice", "secret", true));

  const std::string script =
      "import aioice.stun as s, hashlib, collections\n"
      "m = s.parse_message(bytes.fromhex('" + to_hex(ours.ref()) + "'), integrity_key=b'0123456789abcdefABCDEF')\n"
      "print(m.message_method.name, m.message_class.name, m.attributes['USERNAME'], m.attributes['PRIORITY'],\n"
      "      hex(m.attributes['ICE-CONTROLLING']), 'USE-CANDIDATE' in m.attributes)\n"
      "key = hashlib.md5(b'alice:test.local:secret').digest()\n"
      "r = s.parse_message(bytes.fromhex('" + to_hex(ours_long.ref()) + "'), integrity_key=key)\n"
      "print(r.attributes['XOR-RELAYED-ADDRESS'], r.attributes['LIFETIME'])\n"
      "try:\n"
      "    s.parse_message(bytes.fromhex('" + to_hex(ours.ref()) + "'), integrity_key=b'other')\n"
      "    print('accepted')\n"
      "except ValueError as e:\n"
      "    print('refused')\n"
      "a = s.Message(s.Method.BINDING, s.Class.RESPONSE, transaction_id=bytes(range(12)))\n"
      "a.attributes['XOR-MAPPED-ADDRESS'] = ('192.0.2.1', 32853)\n"
      "a.attributes['SOFTWARE'] = 'aioice'\n"
      "a.add_message_integrity(b'swordfish')\n"
      "print(bytes(a).hex())\n";
  const std::string out = run_python(script, &status);
  ASSERT_EQ(status, 0) << out;
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 4u) << out;
  EXPECT_EQ(lines[0], "BINDING REQUEST remote:local 1853817087 0x1122334455667788 True");
  EXPECT_EQ(lines[1], "('2001:db8::5', 49152) 600");
  EXPECT_EQ(lines[2], "refused");

  const std::vector<uint8_t> theirs = from_hex(lines[3]);
  answer a;
  ASSERT_TRUE(stun::decode(a.m, a.input, theirs.data(), int32_t(theirs.size())));
  EXPECT_EQ(stun::check_short_term_integrity(a.m, a.input.ref(), "swordfish"), stun::short_term_match);
  EXPECT_EQ(stun::check_short_term_integrity(a.m, a.input.ref(), "swordfisH"), stun::no_match);
  EXPECT_EQ(s(read_address(a.m, attr::xor_mapped_address, true).to_string()), "192.0.2.1:32853");
  EXPECT_EQ(read_text(a.m, attr::software), "aioice");
  // Its FINGERPRINT is what ours would be.
  stun::message again = a.m;
  again.attributes.resize(stun::find_attribute(again.attributes.ref(), attr::message_integrity).offset);
  array<uint8_t> rebuilt;
  ASSERT_TRUE(stun::encode_short_term(again, rebuilt, "swordfish", true));
  EXPECT_EQ(to_hex(rebuilt.ref()), lines[3]);
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kivo_protocol_tls_record.h"
#include "tls_loop_support.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace tls_record_layer_test {

namespace tls = kivo::protocol::tls;
using bytes = std::vector<uint8_t>;

namespace {

tls::security_parameters keys(int32_t cipher, int32_t mac, int32_t prf) {
  tls::security_parameters p;
  p.bulk_cipher = cipher;
  p.mac = mac;
  p.prf = prf;
  for (int i = 0; i < 32; ++i) {
    p.client_random[i] = uint8_t(i + 1);
    p.server_random[i] = uint8_t(200 - i);
  }
  for (int i = 0; i < 48; ++i) p.master_secret[i] = uint8_t(i * 5 + 3);
  return p;
}

tls::record::plaintext item(int32_t epoch, int32_t type, bytes fragment) {
  tls::record::plaintext p;
  p.epoch = epoch;
  p.content_type = type;
  p.fragment = kivo::array<uint8_t>(kivo::array_const_ref<uint8_t>(fragment.data(), int32_t(fragment.size())));
  return p;
}

bytes to_bytes(const kivo::array<uint8_t>& a) { return bytes(a.begin(), a.end()); }

using tls_test::first_generation;
using tls_test::settle_loop;

// One side: a record layer with its received and output queues; the output
// is kept as wire units (stream chunks or datagrams) until delivered.
struct side {
  side(int32_t entity, int32_t protocol)
      : second(first_generation ? nullptr : new tls::record2(entity, protocol, {})),
        first(first_generation ? new tls::record::layer(entity, protocol, {}) : nullptr),
        layer(first ? static_cast<tls::record2&>(*first) : *second),
        received(first ? first->received_items : own_received),
        output(first ? first->output_bytes : own_output) {
    if (second) {
      second->received = &own_received;
      second->output = &own_output;
    }
  }
  void send(int32_t epoch, int32_t type, bytes fragment) {
    layer.send.push(item(epoch, type, std::move(fragment)));
    layer.send.signal();
    settle_loop();
  }
  std::vector<bytes> take_wire() {
    settle_loop();
    std::vector<bytes> units;
    while (!output.empty()) units.push_back(to_bytes(output.take()));
    return units;
  }
  void deliver(const bytes& unit) {
    layer.input.push(kivo::array<uint8_t>(kivo::array_const_ref<uint8_t>(unit.data(), int32_t(unit.size()))));
    layer.input.signal();
    settle_loop();
  }
  std::vector<std::pair<int32_t, bytes>> take_received() {
    settle_loop();
    std::vector<std::pair<int32_t, bytes>> out;
    while (!received.empty()) {
      tls::record::plaintext p = received.take();
      out.push_back({p.epoch, to_bytes(p.fragment)});
    }
    return out;
  }
  std::unique_ptr<tls::record2> second;
  std::unique_ptr<tls::record::layer> first;
  tls::record2& layer;
  tls::record::plaintext_queue own_received;
  tls::record::byte_queue own_output;
  tls::record::plaintext_queue& received;
  tls::record::byte_queue& output;
};

void pass(side& from, side& to) {
  for (const bytes& unit : from.take_wire()) to.deliver(unit);
}

bytes join(const std::vector<bytes>& units) {
  bytes all;
  for (const bytes& u : units) all.insert(all.end(), u.begin(), u.end());
  return all;
}

class TlsRecordLayer : public tls_test::loop_fixture {};

// The same cases for both generations.
class TlsRecordLayers : public tls_test::generations_fixture {};
INSTANTIATE_TEST_SUITE_P(Generations, TlsRecordLayers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "record" : "record2"; });

}  // namespace

// A full change of cipher spec on both sides, for each protocol: the epoch
// advances only when both directions have passed, items carry the epoch
// that protected them, and the client locks the ServerHello's version.
TEST_P(TlsRecordLayers, EpochsAdvanceWhenBothSidesHaveChangedCipherSpec) {
  for (int32_t protocol : {0, 1}) {
    SCOPED_TRACE(protocol);
    side client(0, protocol), server(1, protocol);
    client.layer.start(tls::tls_1_1, tls::tls_1_2);
    server.layer.start(tls::tls_1_2, tls::tls_1_2);
    client.send(0, tls::ct_handshake, {1, 0, 0, 0});
    pass(client, server);
    EXPECT_EQ(server.take_received(), (std::vector<std::pair<int32_t, bytes>>{{0, {1, 0, 0, 0}}}));
    server.layer.lock_version(tls::tls_1_2);
    server.send(0, tls::ct_handshake, {2, 0, 0, 0});
    pass(server, client);
    ASSERT_EQ(client.take_received().size(), 1u);
    EXPECT_TRUE(client.layer.version_locked);
    EXPECT_EQ(client.layer.record_version, tls::tls_1_2);

    const tls::security_parameters p = keys(tls::bulk_aes_128_gcm, tls::mac_none, tls::prf_sha256);
    client.layer.set_pending_security_parameters(p);
    client.send(0, tls::ct_change_cipher_spec, {1});
    EXPECT_EQ(client.layer.write_epoch(), 1);
    EXPECT_EQ(client.layer.epoch, 0);
    client.send(client.layer.write_epoch(), tls::ct_handshake, {20, 0, 0, 1, 0xAA});
    // The server gets the ChangeCipherSpec and the Finished before its keys:
    // TLS pauses reading, DTLS keeps the next epoch's record; either way it
    // is read once the keys exist.
    pass(client, server);
    EXPECT_EQ(server.take_received(), (std::vector<std::pair<int32_t, bytes>>{{0, {1}}}));
    server.layer.set_pending_security_parameters(p);
    EXPECT_EQ(server.take_received(), (std::vector<std::pair<int32_t, bytes>>{{1, {20, 0, 0, 1, 0xAA}}}));
    server.send(0, tls::ct_change_cipher_spec, {1});
    EXPECT_EQ(server.layer.epoch, 1);
    server.send(1, tls::ct_handshake, {20, 0, 0, 1, 0xBB});
    pass(server, client);
    EXPECT_EQ(client.layer.epoch, 1);
    EXPECT_EQ(client.take_received(),
              (std::vector<std::pair<int32_t, bytes>>{{0, {1}}, {1, {20, 0, 0, 1, 0xBB}}}));
    client.send(1, tls::ct_application_data, bytes(16384, 0x5A));
    pass(client, server);
    EXPECT_EQ(server.take_received(), (std::vector<std::pair<int32_t, bytes>>{{1, bytes(16384, 0x5A)}}));
    EXPECT_EQ(client.layer.state, tls::record2::running);
    EXPECT_EQ(server.layer.state, tls::record2::running);
  }
}

TEST_P(TlsRecordLayers, TlsStreamIsCutIntoRecordsWhateverTheChunks) {
  side client(0, 0), server(1, 0);
  client.layer.start(tls::tls_1_2, tls::tls_1_2);
  server.layer.start(tls::tls_1_2, tls::tls_1_2);
  client.send(0, tls::ct_handshake, {1, 2, 3});
  client.send(0, tls::ct_application_data, {4, 5, 6, 7});
  const bytes stream = join(client.take_wire());
  // Both records in one chunk.
  server.deliver(stream);
  EXPECT_EQ(server.take_received().size(), 2u);
  // The first record split over three chunks, handed up with the last.
  server.deliver(bytes(stream.begin(), stream.begin() + 2));
  server.deliver(bytes(stream.begin() + 2, stream.begin() + 6));
  EXPECT_TRUE(server.take_received().empty());
  server.deliver(bytes(stream.begin() + 6, stream.begin() + 8));
  EXPECT_EQ(server.take_received(), (std::vector<std::pair<int32_t, bytes>>{{0, {1, 2, 3}}}));
}

TEST_F(TlsRecordLayer, EndOfTlsStreamBetweenOrInsideRecords) {
  for (bool partial : {false, true}) {
    side client(0, 0), server(1, 0);
    client.layer.start(tls::tls_1_2, tls::tls_1_2);
    server.layer.start(tls::tls_1_2, tls::tls_1_2);
    client.send(0, tls::ct_application_data, {9, 9});
    bytes stream = join(client.take_wire());
    if (partial) stream.pop_back();
    server.layer.input.set_ended(true);
    server.deliver(stream);
    if (partial) {
      EXPECT_EQ(server.layer.state, tls::record2::failed);
      ASSERT_EQ(server.layer.errors.size(), 1);
      EXPECT_EQ(server.layer.errors[0].code, tls::alert_description::decode_error);
      EXPECT_EQ(std::string(server.layer.errors[0].note.view()), "Unexpected end of stream");
      EXPECT_FALSE(server.received.ended());
    } else {
      EXPECT_EQ(server.layer.state, tls::record2::running);
      EXPECT_TRUE(server.received.ended());
      EXPECT_EQ(server.take_received().size(), 1u);
    }
  }
}

// Version rules before and after locking, and the single alert record a
// failure sends.
TEST_P(TlsRecordLayers, TlsVersionRulesAndTheOneAlertOfAFailure) {
  struct {
    tls::protocol_version sent;
    bool lock;
    tls::protocol_version locked;
    bool accepted;
  } cases[] = {
      {tls::tls_1_0, false, {}, true},           {tls::tls_1_1, false, {}, true},
      {tls::tls_1_2, false, {}, false},          // above the maximum
      {tls::tls_1_1, true, tls::tls_1_1, true},  {tls::tls_1_0, true, tls::tls_1_1, false},
  };
  for (const auto& c : cases) {
    side peer(0, 0), server(1, 0);
    peer.layer.start(c.sent, tls::tls_1_2);
    server.layer.start(tls::tls_1_0, tls::tls_1_1);
    if (c.lock) server.layer.lock_version(c.locked);
    peer.send(0, tls::ct_handshake, {1, 0, 0, 0});
    pass(peer, server);
    EXPECT_EQ(server.layer.state == tls::record2::running, c.accepted) << int(c.sent.minor);
    const std::vector<bytes> answer = server.take_wire();
    if (c.accepted) {
      EXPECT_TRUE(answer.empty());
      continue;
    }
    EXPECT_EQ(server.layer.errors[0].code, tls::alert_description::protocol_version);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0], (bytes{21, 3, uint8_t(c.lock ? 2 : 1), 0, 2, 2, 70}));
    // A failed layer sends and reads nothing more.
    server.send(0, tls::ct_application_data, {1});
    server.layer.fail(tls::alert::fatal(tls::alert_description::internal_error), KIVO_HERE);
    EXPECT_TRUE(server.take_wire().empty());
    EXPECT_EQ(server.layer.errors.size(), 1);
  }
}

TEST_P(TlsRecordLayers, DtlsDropsBadRecordsOfADatagramAndKeepsThePreviousEpoch) {
  side client(0, 1), server(1, 1);
  client.layer.start(tls::tls_1_2, tls::tls_1_2);
  server.layer.start(tls::tls_1_2, tls::tls_1_2);
  client.send(0, tls::ct_handshake, {1, 0});
  client.send(0, tls::ct_handshake, {1, 1});
  std::vector<bytes> units = client.take_wire();
  ASSERT_EQ(units.size(), 2u);
  bytes foreign = units[0];
  foreign[4] = 2;  // epoch 2: no state for it
  bytes datagram = units[0];
  datagram.insert(datagram.end(), foreign.begin(), foreign.end());
  datagram.insert(datagram.end(), units[1].begin(), units[1].end());
  server.deliver(datagram);
  EXPECT_EQ(server.take_received(), (std::vector<std::pair<int32_t, bytes>>{{0, {1, 0}}, {0, {1, 1}}}));
  // A too-long length field ends the datagram: the record behind it is lost.
  bytes broken = units[0];
  broken[11] = 0x7F;
  broken.insert(broken.end(), units[1].begin(), units[1].end());
  server.deliver(broken);
  EXPECT_TRUE(server.take_received().empty());
  EXPECT_EQ(server.layer.state, tls::record2::running);

  // Both sides change to epoch 1; a retransmitted epoch-0 record still opens.
  const tls::security_parameters p = keys(tls::bulk_aes_256_cbc, tls::mac_hmac_sha384, tls::prf_sha384);
  client.layer.set_pending_security_parameters(p);
  server.layer.set_pending_security_parameters(p);
  client.send(0, tls::ct_change_cipher_spec, {1});
  server.send(0, tls::ct_change_cipher_spec, {1});
  pass(client, server);
  pass(server, client);
  EXPECT_EQ(server.layer.epoch, 1);
  EXPECT_EQ(client.layer.epoch, 1);
  server.take_received();
  server.deliver(units[1]);
  EXPECT_EQ(server.take_received(), (std::vector<std::pair<int32_t, bytes>>{{0, {1, 1}}}));
  client.send(1, tls::ct_application_data, {7});
  pass(client, server);
  EXPECT_EQ(server.take_received(), (std::vector<std::pair<int32_t, bytes>>{{1, {7}}}));
}

// Records of the next epoch that come before its keys are kept within a
// bound (four records, 4 KiB) and read in order once the keys exist; the
// rest is dropped as before, and a stop forgets what was kept.
TEST_P(TlsRecordLayers, DtlsKeepsABoundedFewRecordsOfTheNextEpoch) {
  struct row {
    const char* name;
    std::vector<size_t> sizes;  // fragments sent under epoch 1, in order
    std::vector<size_t> kept;   // which of them are read after the keys
    bool stop_before_keys;
  } rows[] = {
      {"one Finished", {16}, {0}, false},
      {"four small", {16, 17, 18, 19}, {0, 1, 2, 3}, false},
      {"the fifth is dropped", {16, 17, 18, 19, 20}, {0, 1, 2, 3}, false},
      {"the byte bound drops the one that does not fit", {3000, 2000, 10}, {0, 2}, false},
      {"a stop forgets them", {16, 17}, {}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    side client(0, 1), server(1, 1);
    client.layer.start(tls::tls_1_2, tls::tls_1_2);
    server.layer.start(tls::tls_1_2, tls::tls_1_2);
    const tls::security_parameters p = keys(tls::bulk_aes_128_gcm, tls::mac_none, tls::prf_sha256);
    client.layer.set_pending_security_parameters(p);
    client.send(0, tls::ct_change_cipher_spec, {1});
    std::vector<std::pair<int32_t, bytes>> expected;
    for (size_t i = 0; i < r.sizes.size(); ++i) {
      const bytes fragment(r.sizes[i], uint8_t(i + 1));
      client.send(1, tls::ct_handshake, fragment);
      if (std::find(r.kept.begin(), r.kept.end(), i) != r.kept.end()) expected.push_back({1, fragment});
    }
    pass(client, server);
    EXPECT_EQ(server.take_received(), (std::vector<std::pair<int32_t, bytes>>{{0, {1}}}));
    if (r.stop_before_keys) {
      server.layer.stop();
      server.layer.start(tls::tls_1_2, tls::tls_1_2);
    }
    server.layer.set_pending_security_parameters(p);
    EXPECT_EQ(server.take_received(), expected);
    EXPECT_EQ(server.layer.state, tls::record2::running);
  }
}

// The first generation: the same processing, driven by messages.
TEST_F(TlsRecordLayer, FirstGenerationRunsOnTheLoop) {
  tls::record::layer client(0, 0, {}), server(1, 0, {});
  int received_signals = 0;
  server.received_ready.set(kivo::make_fun_message(KIVO_HERE, [&] { ++received_signals; }));
  client.start(tls::tls_1_2, tls::tls_1_2);
  server.start(tls::tls_1_2, tls::tls_1_2);
  client.send.push(item(0, tls::ct_application_data, {1, 2, 3}));
  client.send.signal();
  EXPECT_TRUE(client.output_bytes.empty());  // runs later, on the loop
  settle();
  ASSERT_EQ(client.output_bytes.size(), 1);
  server.input.push(client.output_bytes.take());
  server.input.signal();
  settle();
  ASSERT_EQ(server.received_items.size(), 1);
  EXPECT_EQ(to_bytes(server.received_items.front().fragment), (bytes{1, 2, 3}));
  EXPECT_EQ(received_signals, 1);
  // After a failure the runs only empty their queues.
  server.fail(tls::alert::fatal(tls::alert_description::internal_error), KIVO_HERE);
  settle();
  server.output_bytes.clear();
  server.input.push(kivo::array<uint8_t>({22, 3, 3, 0, 1, 1}));
  server.input.signal();
  settle();
  EXPECT_TRUE(server.input.empty());
  EXPECT_EQ(server.received_items.size(), 1);
  server.stop();
  EXPECT_EQ(server.state, tls::record2::stopped);
  EXPECT_TRUE(server.errors.empty());
}

}  // namespace tls_record_layer_test

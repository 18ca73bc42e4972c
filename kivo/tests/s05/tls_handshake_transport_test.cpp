#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kivo_protocol_tls_handshake_transport.h"
#include "tls_loop_support.h"

// The whole file in a namespace of its own, so that its helpers keep their
// short names when the label is compiled as one unit with other files.
namespace tls_handshake_transport_test {

namespace tls = kivo::protocol::tls;
namespace hs = kivo::protocol::tls::handshake;
using bytes = std::vector<uint8_t>;

namespace {

bytes to_bytes(const kivo::array<uint8_t>& a) { return bytes(a.begin(), a.end()); }
kivo::array<uint8_t> to_array(const bytes& b) {
  return kivo::array<uint8_t>(kivo::array_const_ref<uint8_t>(b.data(), int32_t(b.size())));
}

// A handshake message in TLS form with a body of n patterned bytes.
hs::message handshake_message(uint8_t type, int32_t n, uint32_t sequence = 0, uint32_t epoch = 0) {
  hs::message m;
  m.message_sequence = sequence;
  m.epoch = epoch;
  m.content_type = tls::ct_handshake;
  bytes b = {type, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  for (int32_t i = 0; i < n; ++i) b.push_back(uint8_t(i * 7 + type));
  m.payload = to_array(b);
  return m;
}
hs::message change_cipher_spec(uint32_t epoch = 0) {
  hs::message m;
  m.epoch = epoch;
  m.content_type = tls::ct_change_cipher_spec;
  m.payload = to_array({1});
  return m;
}

tls::record::plaintext record_item(int32_t type, const bytes& fragment, int32_t epoch = 0) {
  tls::record::plaintext p;
  p.epoch = epoch;
  p.content_type = type;
  p.fragment = to_array(fragment);
  return p;
}

using tls_test::first_generation;
using tls_test::settle_loop;

// A transport with its flights-received queue and the records it sends.
struct hs_link {
  hs_link(int32_t entity, int32_t protocol)
      : second(first_generation ? nullptr : new hs::transport2(entity, protocol, {})),
        first(first_generation ? new hs::transport(entity, protocol, {}) : nullptr),
        t(first ? static_cast<hs::transport2&>(*first) : *second),
        flights(first ? first->received_flights : own_flights),
        records(first ? first->send_records : own_records) {
    if (second) {
      second->flights_received = &own_flights;
      second->records_to_send = &own_records;
      second->start();
    } else {
      first->start();
    }
    settle_loop();
  }
  void send_flight(std::vector<hs::message> messages) {
    hs::flight f;
    for (auto& m : messages) f.push_back(std::move(m));
    t.flights_to_send.push(std::move(f));
    t.flights_to_send.signal();
    settle_loop();
  }
  void receive(tls::record::plaintext p) {
    t.records_received.push(std::move(p));
    t.records_received.signal();
    settle_loop();
  }
  // The handed-up flights as lists of (content type, handshake type).
  std::vector<std::vector<int>> take_flights() {
    std::vector<std::vector<int>> out;
    while (!flights.empty()) {
      hs::flight f = flights.take();
      std::vector<int> kinds;
      for (int32_t i = 0; i < f.size(); ++i)
        kinds.push_back(f.content_type(i) == tls::ct_change_cipher_spec ? -1 : f.handshake_type(i));
      out.push_back(kinds);
    }
    return out;
  }
  std::vector<tls::record::plaintext> take_records() {
    std::vector<tls::record::plaintext> out;
    while (!records.empty()) out.push_back(records.take());
    return out;
  }
  std::unique_ptr<hs::transport2> second;
  std::unique_ptr<hs::transport> first;
  hs::transport2& t;
  hs::flight_queue own_flights;
  tls::record::plaintext_queue own_records;
  hs::flight_queue& flights;
  tls::record::plaintext_queue& records;
};

class TlsHandshakeTransport : public tls_test::loop_fixture {};

// The same cases for both generations.
class TlsHandshakeTransports : public tls_test::generations_fixture {};
INSTANTIATE_TEST_SUITE_P(Generations, TlsHandshakeTransports, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "transport" : "transport2"; });

}  // namespace

// The flight rules over TLS records: each case feeds messages (and -1 for a
// ChangeCipherSpec) one record each and checks the flights handed up.
TEST_P(TlsHandshakeTransports, TlsFlightCompletionRules) {
  struct {
    int32_t entity;
    std::vector<int> received;
    std::vector<std::vector<int>> flights;
  } cases[] = {
      {1, {11, 16, 15}, {}},
      {1, {11, 16, 15, -1}, {{11, 16, 15, -1}}},
      {1, {11, 16, 15, -1, 20}, {{11, 16, 15, -1}, {20}}},
      {1, {16, -1}, {{16, -1}}},
      {1, {-1}, {{-1}}},
      {1, {1}, {{1}}},
      {1, {11}, {}},
      {0, {2, 11, 12}, {}},
      {0, {2, 11, 12, 14}, {{2, 11, 12, 14}}},
      {0, {2, 13, 14}, {{2, 13, 14}}},
      {0, {2, 20}, {}},
      {0, {2, -1, 20}, {{2, -1, 20}}},
      {0, {-1, 20}, {{-1, 20}}},
      {0, {2, 12, 11, 14}, {{2}, {12}, {11}, {14}}},  // out of order: one by one
      {0, {0}, {{0}}},
  };
  for (const auto& c : cases) {
    hs_link l(c.entity, 0);
    std::vector<std::vector<int>> got;
    for (int kind : c.received) {
      if (kind < 0)
        l.receive(record_item(tls::ct_change_cipher_spec, {1}));
      else
        l.receive(record_item(tls::ct_handshake, to_bytes(handshake_message(uint8_t(kind), 5).payload)));
      for (auto& f : l.take_flights()) got.push_back(f);
    }
    EXPECT_EQ(got, c.flights) << "entity " << c.entity << " case of " << c.received.size();
  }
}

TEST_P(TlsHandshakeTransports, TlsReassemblyAcrossAndWithinRecords) {
  hs_link l(0, 0);
  bytes stream;
  for (uint8_t type : {2, 11, 14}) {
    const bytes m = to_bytes(handshake_message(type, type == 11 ? 3000 : 40).payload);
    stream.insert(stream.end(), m.begin(), m.end());
  }
  // Cut at awkward places: inside a header, inside a body, two messages in one.
  const size_t cuts[] = {2, 3, 50, 1000, stream.size()};
  size_t at = 0;
  for (size_t cut : cuts) {
    l.receive(record_item(tls::ct_handshake, bytes(stream.begin() + long(at), stream.begin() + long(cut))));
    if (cut != stream.size()) {
      EXPECT_TRUE(l.flights.empty());
    }
    at = cut;
  }
  ASSERT_EQ(l.flights.size(), 1);
  hs::flight f = l.flights.take();
  ASSERT_EQ(f.size(), 3);
  EXPECT_EQ(to_bytes(f[1].payload), to_bytes(handshake_message(11, 3000).payload));

  // A message claiming more than 128 KiB stops the reading and is reported
  // at once as one empty flight marked too long.
  hs_link big(1, 0);
  big.receive(record_item(tls::ct_handshake, {1, 0x02, 0x00, 0x01, 9, 9}));
  big.receive(record_item(tls::ct_handshake, to_bytes(handshake_message(1, 3).payload)));
  ASSERT_EQ(big.flights.size(), 1);
  const hs::flight refused = big.flights.take();
  EXPECT_TRUE(refused.too_long);
  EXPECT_TRUE(refused.empty());
}

// A server flight that goes on past five records in one record (TLS) or past
// the five-message window (DTLS) is handed up marked as overflowed, never
// with more than five entries; five records are a normal flight.
TEST_P(TlsHandshakeTransports, FlightsPastFiveRecordsAreMarkedOverflowed) {
  struct row {
    const char* what;
    int32_t protocol;
    std::vector<int> types;
    std::vector<int> first_flight;
    bool overflowed;
  } rows[] = {
      {"TLS, five", 0, {2, 11, 12, 13, 14}, {2, 11, 12, 13, 14}, false},
      {"TLS, done then one more", 0, {2, 11, 12, 13, 14, 14}, {2, 11, 12, 13, 14}, true},
      {"TLS, six before done", 0, {2, 11, 12, 13, 0, 14}, {2}, true},
      {"DTLS, five", 1, {2, 11, 12, 13, 14}, {2, 11, 12, 13, 14}, false},
      {"DTLS, done then one more", 1, {2, 11, 12, 13, 14, 14}, {2, 11, 12, 13, 14}, true},
      {"DTLS, six before done", 1, {2, 11, 12, 13, 0, 14}, {2}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    hs_link l(0, r.protocol);
    bytes record;
    for (size_t i = 0; i < r.types.size(); ++i) {
      const bytes m = to_bytes(handshake_message(uint8_t(r.types[i]), 20).payload);
      if (r.protocol == 0) {
        record.insert(record.end(), m.begin(), m.end());
        continue;
      }
      // One whole-message fragment per message, sequence numbers from 0.
      const bytes header = {m[0], m[1], m[2], m[3], 0, uint8_t(i), 0, 0, 0, m[1], m[2], m[3]};
      record.insert(record.end(), header.begin(), header.end());
      record.insert(record.end(), m.begin() + 4, m.end());
    }
    l.receive(record_item(tls::ct_handshake, record));
    ASSERT_FALSE(l.flights.empty());
    hs::flight f = l.flights.take();
    std::vector<int> kinds;
    for (int32_t i = 0; i < f.size(); ++i) kinds.push_back(f.handshake_type(i));
    EXPECT_EQ(kinds, r.first_flight);
    EXPECT_EQ(f.overflowed, r.overflowed);
    // Later flights of the same record are not marked again.
    while (!l.flights.empty()) EXPECT_FALSE(l.flights.take().overflowed);
  }
}

TEST_F(TlsHandshakeTransport, TlsSendingGroupsMessagesAndSendsOnlyTheLastFlight) {
  hs::transport first(0, 0, {});
  first.start();
  for (int round = 0; round < 2; ++round) {
    hs::flight f;
    f.push_back(handshake_message(round == 0 ? 1 : 16, 10));
    if (round == 1) {
      f.push_back(change_cipher_spec());
      f.push_back(handshake_message(20, 12, 0, 1));
    }
    first.flights_to_send.push(std::move(f));
    first.flights_to_send.signal();
  }
  EXPECT_TRUE(first.send_records.empty());  // runs on the loop
  settle();
  ASSERT_EQ(first.send_records.size(), 3);
  std::vector<std::pair<int, int>> kinds;
  while (!first.send_records.empty()) {
    tls::record::plaintext p = first.send_records.take();
    kinds.push_back({p.content_type, p.epoch});
  }
  EXPECT_EQ(kinds, (std::vector<std::pair<int, int>>{{22, 0}, {20, 0}, {22, 1}}));
}

TEST_P(TlsHandshakeTransports, DtlsFragmentsReassembleInAnyOrderWithDuplicates) {
  hs_link server(1, 1), client(0, 1);
  std::vector<hs::message> sent = {handshake_message(2, 70, 0), handshake_message(11, 3000, 1),
                                   handshake_message(14, 0, 2)};
  server.send_flight(sent);
  std::vector<tls::record::plaintext> items = server.take_records();
  ASSERT_GE(items.size(), 3u);
  int32_t next_offset = 0;
  for (const auto& item : items) {
    EXPECT_LE(item.fragment.size(), 1200 + 12);
    const uint8_t* p = item.fragment.data();
    for (int32_t at = 0; at < item.fragment.size();) {
      const int32_t length = (p[at + 9] << 16) | (p[at + 10] << 8) | p[at + 11];
      const int32_t offset = (p[at + 6] << 16) | (p[at + 7] << 8) | p[at + 8];
      if (p[at] == 11) {
        EXPECT_EQ(offset, next_offset);
        next_offset = offset + length;
      }
      if (p[at] == 14) {
        EXPECT_EQ(length, 0);
      }
      at += 12 + length;
    }
  }
  EXPECT_EQ(next_offset, 3000);
  // Reverse order with one duplicate: the flight appears once, complete.
  std::vector<tls::record::plaintext> reversed;
  for (auto it = items.rbegin(); it != items.rend(); ++it) reversed.push_back(record_item(22, to_bytes(it->fragment)));
  reversed.insert(reversed.begin() + 1, record_item(22, to_bytes(items.back().fragment)));
  for (auto& item : reversed) client.receive(std::move(item));
  ASSERT_EQ(client.flights.size(), 1);
  hs::flight f = client.flights.take();
  ASSERT_EQ(f.size(), 3);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(to_bytes(f[i].payload), to_bytes(sent[size_t(i)].payload)) << i;

  // A fragment of a message claiming more than 128 KiB is dropped.
  hs_link other(0, 1);
  other.receive(record_item(22, {2, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1, 7}));
  other.receive(record_item(22, {2, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 7}));
  other.receive(record_item(22, {14, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(other.take_flights(), (std::vector<std::vector<int>>{{2, 14}}));
}

TEST_P(TlsHandshakeTransports, DtlsRetransmitsWithDoublingTimeoutsAndOnThePeersRepeat) {
  hs_link client(0, 1);
  client.send_flight({handshake_message(1, 30, 0)});
  ASSERT_EQ(client.take_records().size(), 1u);
  std::vector<int64_t> resent_at;
  int64_t now = 0;
  while (now < 300000) {
    advance(1000);
    now += 1000;
    if (!client.records.empty()) {
      resent_at.push_back(now);
      client.take_records();
    }
  }
  EXPECT_EQ(resent_at, (std::vector<int64_t>{1000, 3000, 7000, 15000, 31000, 63000, 123000, 183000, 243000}));

  // The server's answer stops it; the server's repeat of that flight makes
  // the client send its last flight again at once.
  const hs::message hello = handshake_message(2, 10, 0), done = handshake_message(14, 0, 1);
  hs_link server(1, 1);
  server.send_flight({hello, done});
  std::vector<tls::record::plaintext> answer = server.take_records();
  for (auto& item : answer) client.receive(record_item(22, to_bytes(item.fragment)));
  EXPECT_EQ(client.take_flights(), (std::vector<std::vector<int>>{{2, 14}}));
  advance(120000);
  EXPECT_TRUE(client.records.empty());
  client.send_flight({handshake_message(16, 20, 1)});
  EXPECT_EQ(client.take_records().size(), 1u);
  for (auto& item : answer) client.receive(record_item(22, to_bytes(item.fragment)));
  EXPECT_TRUE(client.take_flights().empty());
  EXPECT_EQ(client.take_records().size(), 1u);
  client.t.stop_retransmission();
  advance(120000);
  EXPECT_TRUE(client.records.empty());
}

namespace {
bytes reference_prf(const char* digest, const bytes& secret, const std::string& label, const bytes& seed, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  bytes full(label.begin(), label.end());
  full.insert(full.end(), seed.begin(), seed.end());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, full.data(), full.size()), OSSL_PARAM_construct_end()};
  bytes out(n);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}
}  // namespace

TEST_P(TlsHandshakeTransports, TranscriptFinishedAndExporterMatchOpenSsl) {
  tls::security_parameters p;
  p.prf = tls::prf_sha256;
  for (int i = 0; i < 48; ++i) p.master_secret[i] = uint8_t(i + 9);
  for (int i = 0; i < 32; ++i) {
    p.client_random[i] = uint8_t(i);
    p.server_random[i] = uint8_t(i + 64);
  }
  // DTLS: a message fed as if sent in one fragment, whether it came whole
  // or in pieces.
  hs_link whole(0, 1), pieces(0, 1);
  const hs::message hello = handshake_message(2, 100, 0), done = handshake_message(14, 0, 1);
  whole.receive(record_item(22, [&] {
    bytes b = {2, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 100};
    bytes body = to_bytes(hello.payload);
    b.insert(b.end(), body.begin() + 4, body.end());
    bytes d = {14, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    b.insert(b.end(), d.begin(), d.end());
    return b;
  }()));
  for (int32_t offset : {60, 0, 30}) {
    const int32_t n = offset == 60 ? 40 : 30;
    bytes b = {2, 0, 0, 100, 0, 0, 0, 0, uint8_t(offset), 0, 0, uint8_t(n)};
    bytes body = to_bytes(hello.payload);
    b.insert(b.end(), body.begin() + 4 + offset, body.begin() + 4 + offset + n);
    pieces.receive(record_item(22, b));
  }
  pieces.receive(record_item(22, {14, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  hs::transcript a(1), b(1);
  for (hs::flight f = whole.flights.take(); const auto& m : f) a.add(m);
  for (hs::flight f = pieces.flights.take(); const auto& m : f) b.add(m);
  bytes fed_a, fed_b;
  a.feed([&](kivo::array_const_ref<uint8_t> v) { fed_a.insert(fed_a.end(), v.begin(), v.end()); });
  b.feed([&](kivo::array_const_ref<uint8_t> v) { fed_b.insert(fed_b.end(), v.begin(), v.end()); });
  EXPECT_EQ(fed_a, fed_b);
  ASSERT_EQ(fed_a.size(), 12u + 100 + 12);

  uint8_t digest[32];
  unsigned int n = 0;
  EVP_Digest(fed_a.data(), fed_a.size(), digest, &n, EVP_sha256(), nullptr);
  const bytes master(p.master_secret, p.master_secret + 48);
  const bytes expected = reference_prf("SHA256", master, "client finished", bytes(digest, digest + 32), 12);
  uint8_t verify_data[12];
  a.compute_client_finished(p, kivo::array_ref<uint8_t>(verify_data, 12));
  EXPECT_EQ(bytes(verify_data, verify_data + 12), expected);
  EXPECT_TRUE(a.verify_client_finished(p, kivo::array_const_ref<uint8_t>(verify_data, 12)));
  EXPECT_FALSE(a.verify_server_finished(p, kivo::array_const_ref<uint8_t>(verify_data, 12)));
  verify_data[11] ^= 1;
  EXPECT_FALSE(a.verify_client_finished(p, kivo::array_const_ref<uint8_t>(verify_data, 12)));

  hs::keying_material_exporter exporter;
  exporter.set(p);
  uint8_t k1[16], k2[44];
  const kivo::array_ref<uint8_t> outs[] = {kivo::array_ref<uint8_t>(k1, 16), kivo::array_ref<uint8_t>(k2, 44)};
  const std::string label = "EXTRACTOR-dtls_srtp";
  exporter.export_keying_material(
      kivo::array_const_ref<kivo::array_ref<uint8_t>>(outs, 2),
      kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(label.data()), int32_t(label.size())));
  bytes randoms(p.client_random, p.client_random + 32);
  randoms.insert(randoms.end(), p.server_random, p.server_random + 32);
  bytes joined(k1, k1 + 16);
  joined.insert(joined.end(), k2, k2 + 44);
  EXPECT_EQ(joined, reference_prf("SHA256", master, label, randoms, 60));
}

}  // namespace tls_handshake_transport_test

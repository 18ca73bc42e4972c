// SMS over IP through the text message manager of an IP multimedia
// subsystem account, over the account context and the real transaction
// layer: SMS-SUBMIT segments one RP-DATA at a time, the RP answers and the
// 44 s time-out, received SMS-DELIVERs with reassembly, status reports, the
// relay-layer replies, and the checks on who may send and how much waits.
// Relay and transfer PDUs are framed here byte by byte (3GPP TS 24.011 and
// TS 23.040); only the 7-bit packing of user data comes from the codec.
#include <string>
#include <vector>

#include "Sip_TextMessageManager.h"
#include "Sip_TextMessageManager_UmtsSms.h"
#include "kivo_protocol_umts_short_message_text.h"
#include "sip_context_support.h"

using namespace sip_context_test;
namespace codec = kivo::protocol::umts::short_message::codec;
using Bytes = std::vector<uint8_t>;
using State = Sip::OutgoingTextMessage::State;

namespace {

constexpr const char* kCentreUri = "sip:+4915550000@smsc.example.com";

Bytes bytesOf(const kivo::stable_string& s) { return Bytes(s.view().begin(), s.view().end()); }
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// An address field: length (digits, or octets for the relay layer), type,
// swapped BCD digits with an F filler.
Bytes address(const std::string& digits, uint8_t type, bool lengthInOctets) {
  Bytes bcd;
  for (size_t i = 0; i < digits.size(); i += 2) {
    const uint8_t lo = uint8_t(digits[i] - '0');
    const uint8_t hi = i + 1 < digits.size() ? uint8_t(digits[i + 1] - '0') : 0xF;
    bcd.push_back(uint8_t(hi << 4 | lo));
  }
  Bytes out{uint8_t(lengthInOctets ? bcd.size() + 1 : digits.size()), type};
  out.insert(out.end(), bcd.begin(), bcd.end());
  return out;
}

// 2026-12-17 10:20:30 at UTC+1 (four quarter hours), swapped BCD.
const Bytes kCentreTime{0x62, 0x21, 0x71, 0x01, 0x02, 0x03, 0x40};

Bytes deliverTpdu(const std::string& originator, const codec::message_part& part, uint8_t dcs) {
  Bytes t{uint8_t(0x04 | (part.user_data_header_indicator ? 0x40 : 0))};
  const Bytes oa = address(originator, 0x91, false);
  t.insert(t.end(), oa.begin(), oa.end());
  t.push_back(0x00);  // protocol identifier
  t.push_back(dcs);
  t.insert(t.end(), kCentreTime.begin(), kCentreTime.end());
  t.push_back(uint8_t(part.user_data_length));
  t.insert(t.end(), part.user_data.begin(), part.user_data.end());
  return t;
}

// The parts of a text as the service centre would split it.
std::vector<codec::message_part> partsOf(const std::string& text, uint32_t reference) {
  kivo::array<codec::message_part> parts;
  codec::encode_text(parts, kivo::string_ref(text.data(), int32_t(text.size())), reference, 0);
  return std::vector<codec::message_part>(parts.begin(), parts.end());
}

Bytes rpData(uint8_t reference, const Bytes& tpdu) {
  Bytes b{0x01, reference};
  const Bytes oa = address("4915550000", 0x91, true);
  b.insert(b.end(), oa.begin(), oa.end());
  b.push_back(0x00);  // no destination
  b.push_back(uint8_t(tpdu.size()));
  b.insert(b.end(), tpdu.begin(), tpdu.end());
  return b;
}

// What an SMS-SUBMIT carries that the tests look at.
struct Submit {
  uint8_t firstOctet = 0;
  uint8_t reference = 0;
  std::string destination;
  uint8_t destinationType = 0;
  uint8_t dcs = 0;
  uint8_t validity = 0;
};

// The RP-DATA of an outgoing MESSAGE: its reference, the centre's number
// and the SMS-SUBMIT inside.
struct RpMoData {
  uint8_t reference = 0;
  Bytes centre;
  Submit submit;
  Bytes tpdu;
};

std::string digitsOf(const uint8_t* bcd, size_t count) {
  std::string d;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = bcd[i / 2];
    const uint8_t nibble = i % 2 ? b >> 4 : b & 0xF;
    d.push_back(char('0' + nibble));
  }
  return d;
}

RpMoData readRpMoData(const Bytes& b) {
  RpMoData r;
  EXPECT_GE(b.size(), 6u);
  if (b.size() < 6) return r;
  EXPECT_EQ(b[0], 0x00) << "RP-DATA mobile to network";
  r.reference = b[1];
  EXPECT_EQ(b[2], 0x00) << "no originator";
  const size_t centreLength = b[3];
  r.centre.assign(b.begin() + 3, b.begin() + 4 + long(centreLength));
  size_t i = 4 + centreLength;
  const size_t tpduLength = b[i++];
  r.tpdu.assign(b.begin() + long(i), b.end());
  EXPECT_EQ(r.tpdu.size(), tpduLength);
  Submit& s = r.submit;
  s.firstOctet = r.tpdu[0];
  s.reference = r.tpdu[1];
  const size_t digits = r.tpdu[2];
  s.destinationType = r.tpdu[3];
  s.destination = digitsOf(&r.tpdu[4], digits);
  size_t j = 4 + (digits + 1) / 2;
  j++;  // protocol identifier
  s.dcs = r.tpdu[j++];
  s.validity = r.tpdu[j];
  return r;
}

std::string textOf(const Sip::TextMessage& m) { return std::string(m.body.data(), size_t(m.body.size())); }

class SmsOverIpTest : public SipContextFixture {
 protected:
  void start(bool ucs2 = true, bool statusReports = true) {
    settings->Optional.Allow.Message = true;
    settings->Optional.InteropVariant = Sip::Settings::InteropVariant::IpMultimediaSubsystem;
    auto& sms = settings->Optional.IpMultimediaSubsystem;
    sms.ServiceCentreUri = kCentreUri;
    sms.ServiceCentreNumber = "+49 1555-0000";
    sms.EnableDataCodingUcs2 = ucs2;
    sms.RequestStatusReport = statusReports;
    make();
    manager.reset(new Sip::TextMessageManager(*shared));
    arm();
  }
  void arm() {
    manager->notifyIncomingTextMessage(kivo::make_fun_message(KIVO_HERE, [this] { ++notices; }));
  }
  kivo::auto_ptr<Sip::OutgoingTextMessage> send(const std::string& text, const char* user = "+49 (151) 234-567") {
    kivo::auto_ptr<Sip::TextMessage> m = Sip::TextMessage::create();
    m->peer.user = kivo::stable_string(user);
    m->peer.host = kivo::stable_string("example.com");
    m->setText(kivo::convert::utf_8, kivo::string_ref(text.data(), int32_t(text.size())), kivo::convert::utf_8);
    kivo::auto_ptr<Sip::OutgoingTextMessage> sender = manager->createOutgoingTextMessage(std::move(m));
    run();
    return sender;
  }
  // A MESSAGE from the service centre (or from whoever is given).
  void fromCentre(const Bytes& body, const std::string& from = kCentreUri) {
    const std::string n = std::to_string(++incoming);
    receive("MESSAGE sip:alice@example.com SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKsms" + n + "\r\n"
            "Max-Forwards: 70\r\n"
            "From: <" + from + ">;tag=smsc-" + n + "\r\n"
            "To: <sip:alice@example.com>\r\n"
            "Call-ID: smsc-call-" + n + "\r\n"
            "CSeq: 1 MESSAGE\r\n"
            "Content-Type: application/vnd.3gpp.sms\r\n",
            str(body));
  }
  // MESSAGEs we sent carrying relay-layer bodies.
  std::vector<Bytes> relayBodies() {
    std::vector<Bytes> out;
    for (const tree* r : sent("MESSAGE")) out.push_back(bytesOf((*r)["Body"].data));
    return out;
  }
  RpMoData lastRpData() { return readRpMoData(relayBodies().back()); }
  // The replies (RP-ACK 0x02, RP-ERROR 0x04) sent so far.
  std::vector<Bytes> replies() {
    std::vector<Bytes> out;
    for (const Bytes& b : relayBodies())
      if (!b.empty() && (b[0] == 0x02 || b[0] == 0x04)) out.push_back(b);
    return out;
  }
  std::vector<std::string> takeAll() {
    std::vector<std::string> texts;
    while (manager->hasIncomingTextMessage()) texts.push_back(textOf(*manager->nextIncomingTextMessage()));
    return texts;
  }

  kivo::auto_ptr<Sip::TextMessageManager> manager;
  int notices = 0;
  int incoming = 0;
};

}  // namespace

TEST_F(SmsOverIpTest, SegmentsGoOneRpDataAtATimeAndTheTextIsDeliveredAfterTheLastRpAck) {
  start();
  const std::string text(200, 'x');  // two GSM 7-bit segments
  kivo::auto_ptr<Sip::OutgoingTextMessage> sender = send(text);
  ASSERT_EQ(count("MESSAGE"), 1u);
  const tree& first = *last("MESSAGE");
  EXPECT_EQ(attr(first, "uri"), kCentreUri);
  EXPECT_EQ(attr(first["Headers"]["Content-Type"], "type"), "application/vnd.3gpp.sms");
  EXPECT_EQ(first["Headers"].find("X-Pelcor-Timestamp"), nullptr);
  RpMoData rp = readRpMoData(bytesOf(first["Body"].data));
  EXPECT_EQ(rp.reference, 0);
  EXPECT_EQ(rp.centre, address("4915550000", 0x91, true)) << "separators dropped, + makes it international";
  EXPECT_EQ(rp.submit.firstOctet, 0x01 | 0x10 | 0x40) << "SMS-SUBMIT, relative validity, user data header";
  EXPECT_EQ(rp.submit.reference, 0);
  EXPECT_EQ(rp.submit.destination, "49151234567");
  EXPECT_EQ(rp.submit.destinationType, 0x91);
  EXPECT_EQ(rp.submit.dcs, 0x00);
  EXPECT_EQ(rp.submit.validity, 169);

  // A 200 to the MESSAGE is not the service centre's answer.
  respond("MESSAGE", "200", "OK");
  EXPECT_EQ(sender->state(), State::Trying);
  EXPECT_EQ(count("MESSAGE"), 1u);
  fromCentre({0x03, 0x00});  // RP-ACK
  ASSERT_EQ(count("200"), 1u) << "the MESSAGE carrying the RP-ACK is answered";
  ASSERT_EQ(count("MESSAGE"), 2u);
  rp = lastRpData();
  EXPECT_EQ(rp.reference, 1);
  EXPECT_EQ(rp.submit.reference, 1);
  EXPECT_EQ(rp.submit.firstOctet, 0x01 | 0x10 | 0x20 | 0x40) << "status report asked for on the last segment";
  EXPECT_EQ(sender->state(), State::Trying);
  fromCentre({0x03, 0x01});
  EXPECT_EQ(sender->state(), State::Delivered);
  EXPECT_EQ(manager->umtsSms()->sendState(), Sip::TextMessageManager::UmtsSms::Idle);

  // The next text: TP references go on, its own concatenation reference.
  kivo::auto_ptr<Sip::OutgoingTextMessage> second = send("short", "0151 234");
  rp = lastRpData();
  EXPECT_EQ(rp.reference, 2);
  EXPECT_EQ(rp.submit.reference, 2);
  EXPECT_EQ(rp.submit.destination, "0151234");
  EXPECT_EQ(rp.submit.destinationType, 0xA1) << "national";
  EXPECT_EQ(rp.submit.firstOctet, 0x01 | 0x10 | 0x20) << "one segment: no header";
}

TEST_F(SmsOverIpTest, AnswersToAnotherRpDataTimeOutsErrorsAndRejectionsSettleTheRightText) {
  start(true, false);
  kivo::auto_ptr<Sip::OutgoingTextMessage> a = send("first");
  kivo::auto_ptr<Sip::OutgoingTextMessage> b = send("second");
  kivo::auto_ptr<Sip::OutgoingTextMessage> c = send("third");
  EXPECT_EQ(count("MESSAGE"), 1u) << "strictly one after the other";
  EXPECT_EQ(lastRpData().submit.firstOctet, 0x01 | 0x10) << "no status report asked";
  respond("MESSAGE", "200", "OK");
  // An RP-ACK for another RP-DATA changes nothing; the time-out still runs.
  fromCentre({0x03, 0x07});
  EXPECT_EQ(a->state(), State::Trying);
  run_for(43999);
  EXPECT_EQ(a->state(), State::Trying);
  run_for(1);
  EXPECT_EQ(a->state(), State::Error);
  EXPECT_NE(a->error().to_string().find(
                "We didn't receive RP-ACK nor RP-ERROR message in response to our outgoing RP-MO-DATA message."),
            -1)
      << a->error().to_string().c_str();
  ASSERT_EQ(count("MESSAGE"), 2u) << "the next text goes out";
  respond("MESSAGE", "200", "OK");
  const RpMoData second = lastRpData();

  // RP-ERROR: the segment and the error, both in hexadecimal.
  fromCentre({0x05, second.reference, 0x01, 0x2A});
  EXPECT_EQ(b->state(), State::Error);
  std::string hex;
  for (uint8_t x : second.tpdu) hex += "0123456789ABCDEF"[x >> 4], hex += "0123456789ABCDEF"[x & 15];
  const std::string expected = "RP-MO-DATA-UD: " + hex + "\nRP-MT-ERROR: 05" +
                               std::string(1, "0123456789ABCDEF"[second.reference >> 4]) +
                               std::string(1, "0123456789ABCDEF"[second.reference & 15]) + "012A";
  EXPECT_NE(b->error().to_string().find(kivo::string_ref(expected.c_str())), -1) << b->error().to_string().c_str();

  // The MESSAGE itself refused: its status line is the error.
  ASSERT_EQ(count("MESSAGE"), 3u);
  respond("MESSAGE", "488", "Not Acceptable Here");
  EXPECT_EQ(c->state(), State::Error);
  EXPECT_NE(c->error().to_string().find("SIP/2.0 488 Not Acceptable Here"), -1) << c->error().to_string().c_str();
  EXPECT_EQ(manager->umtsSms()->sendState(), Sip::TextMessageManager::UmtsSms::Idle);
  // Idle: a stray RP-ACK is ignored.
  fromCentre({0x03, 0x02});
  EXPECT_EQ(count("MESSAGE"), 3u);
}

TEST_F(SmsOverIpTest, DroppingASenderLeavesItsTextQueuedAndItsOutcomeGoesNowhere) {
  start();
  kivo::auto_ptr<Sip::OutgoingTextMessage> a = send("first");
  send("second").reset();
  fromCentre({0x03, 0x00});
  ASSERT_EQ(count("MESSAGE"), 2u) << "the dropped sender's text is still sent";
  fromCentre({0x03, 0x01});
  EXPECT_EQ(a->state(), State::Delivered);
}

// "Привет": UCS2 when allowed, else its transliteration in the default
// alphabet with national language 0.
TEST_F(SmsOverIpTest, TextsOutsideTheAlphabetGoAsUcs2WhenAllowed) {
  start(true);
  send("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
  EXPECT_EQ(lastRpData().submit.dcs, 0x08);
}

TEST_F(SmsOverIpTest, TextsOutsideTheAlphabetAreTransliteratedWithoutUcs2) {
  start(false);
  const char* cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
  kivo::auto_ptr<Sip::OutgoingTextMessage> sender = send(cyrillic);
  EXPECT_EQ(lastRpData().submit.dcs, 0x00);
  const kivo::string folded = codec::transliterate(cyrillic);
  EXPECT_EQ(textOf(*sender->message()), std::string(folded.data(), size_t(folded.size())));
  EXPECT_TRUE(codec::can_encode(folded.ref(), 0));
}

TEST_F(SmsOverIpTest, OrdinaryMessagesQueueAndShortMessagesAreAnsweredWhateverTheirBody) {
  start();
  receive("MESSAGE sip:alice@example.com SIP/2.0\r\n"
          "Via: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKplain\r\n"
          "Max-Forwards: 70\r\n"
          "From: <sip:bob@example.org>;tag=b\r\n"
          "To: <sip:alice@example.com>\r\n"
          "Call-ID: plain-1\r\n"
          "CSeq: 1 MESSAGE\r\n"
          "Content-Type: text/plain\r\n",
          "hi");
  EXPECT_EQ(count("200"), 0u) << "waits for the engine";
  ASSERT_TRUE(manager->hasIncomingTextMessage());
  EXPECT_EQ(textOf(*manager->nextIncomingTextMessage()), "hi");
  for (const Bytes& body : {Bytes{}, Bytes{0x07, 0x01}, Bytes{0x01}}) fromCentre(body);
  run();
  EXPECT_EQ(count("200"), 4u);
  EXPECT_FALSE(manager->hasIncomingTextMessage());
}

TEST_F(SmsOverIpTest, FragmentsAreAcknowledgedReassembledInOrderAndRepeatsIgnored) {
  start();
  const std::string text = std::string(150, 'a') + std::string(150, 'b') + std::string(50, 'c');
  const std::vector<codec::message_part> parts = partsOf(text, 0x42);
  ASSERT_EQ(parts.size(), 3u);
  uint8_t ref = 10;
  for (int index : {1, 0, 1, 2}) fromCentre(rpData(ref++, deliverTpdu("491701234567", parts[size_t(index)], 0x00)));
  const std::vector<Bytes> acks = replies();
  ASSERT_EQ(acks.size(), 4u) << "every fragment, the repeat too, gets its RP-ACK";
  for (size_t i = 0; i < acks.size(); ++i) EXPECT_EQ(acks[i], (Bytes{0x02, uint8_t(10 + i), 0x41, 0x02, 0x00, 0x00}));
  // Each reply refers to the MESSAGE that brought its RP-DATA.
  const std::vector<const tree*> messages = sent("MESSAGE");
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(attr(*messages[i], "uri"), kCentreUri);
    EXPECT_EQ(std::string((*messages[i])["Headers"]["In-Reply-To"].data.view()), "smsc-call-" + std::to_string(i + 1));
  }
  EXPECT_EQ(notices, 1);
  kivo::auto_ptr<Sip::TextMessage> m = manager->nextIncomingTextMessage();
  EXPECT_EQ(textOf(*m), text);
  EXPECT_EQ(std::string(m->peer.scheme.view()), "tel");
  EXPECT_EQ(std::string(m->peer.user.view()), "+491701234567");
  EXPECT_EQ(m->timestamp, (kivo::time::unix_from_parts({2026, 12, 17, 10, 20, 30, 0}) - 3600) * 1000000);
  EXPECT_EQ(m->charset(), kivo::string_ref("utf-8"));
  EXPECT_FALSE(manager->hasIncomingTextMessage());
  EXPECT_EQ(manager->umtsSms()->reassemblyCount(), 0);
}

TEST_F(SmsOverIpTest, SameReferenceFromTwoSendersAndAChangedTotal) {
  start();
  const std::vector<codec::message_part> one = partsOf(std::string(170, 'a') + "-one", 5);
  const std::vector<codec::message_part> two = partsOf(std::string(170, 'b') + "-two", 5);
  ASSERT_EQ(one.size(), 2u);
  ASSERT_EQ(two.size(), 2u);
  const std::vector<codec::message_part> three = partsOf(std::string(310, 'c') + "-three", 5);
  ASSERT_EQ(three.size(), 3u);
  kivo::string alone;
  codec::decode_part(alone, three[2]);
  fromCentre(rpData(1, deliverTpdu("4911", one[0], 0)));
  fromCentre(rpData(2, deliverTpdu("4922", two[0], 0)));
  EXPECT_EQ(manager->umtsSms()->reassemblyCount(), 2);
  // Same originator and reference, another total: delivered alone at once.
  fromCentre(rpData(3, deliverTpdu("4911", three[2], 0)));
  fromCentre(rpData(4, deliverTpdu("4922", two[1], 0)));
  fromCentre(rpData(5, deliverTpdu("4911", one[1], 0)));
  EXPECT_EQ(takeAll(), (std::vector<std::string>{std::string(alone.data(), size_t(alone.size())),
                                                 std::string(170, 'b') + "-two", std::string(170, 'a') + "-one"}));
}

TEST_F(SmsOverIpTest, RefusalsOnTheRelayLayer) {
  start();
  const codec::message_part part = partsOf("hello", 0)[0];
  struct Case {
    const char* what;
    Bytes body;
    Bytes reply;
  };
  const Case cases[] = {
      {"8-bit data", rpData(9, deliverTpdu("4911", part, 0x04)), {0x04, 9, 0x01, 111, 0x41, 0x03, 0x00, 0x90, 0x00}},
      {"unparsable RP-DATA", {0x01, 0x33, 0x09}, {0x04, 0x00, 0x01, 111}},
      {"empty TPDU", rpData(7, {}), {0x04, 7, 0x01, 97}},
      {"SMS-SUBMIT towards us", rpData(6, {0x01, 0x00}), {0x04, 6, 0x01, 97}},
      {"truncated SMS-DELIVER", rpData(5, {0x04, 0x0B}), {0x04, 5, 0x01, 111, 0x41, 0x03, 0x00, 0xB0, 0x00}},
      {"truncated status report", rpData(4, {0x06, 0x01}), {0x04, 4, 0x01, 111, 0x41, 0x03, 0x00, 0xB0, 0x00}},
  };
  for (const Case& c : cases) {
    fromCentre(c.body);
    ASSERT_FALSE(replies().empty()) << c.what;
    EXPECT_EQ(replies().back(), c.reply) << c.what;
  }
  EXPECT_FALSE(manager->hasIncomingTextMessage());
}

TEST_F(SmsOverIpTest, StatusReportWithoutUserDataComesFromTheCentre) {
  start();
  Bytes report{0x06, 0x21};
  const Bytes ra = address("491701234567", 0x91, false);
  report.insert(report.end(), ra.begin(), ra.end());
  report.insert(report.end(), kCentreTime.begin(), kCentreTime.end());  // service centre time
  report.insert(report.end(), kCentreTime.begin(), kCentreTime.end());  // discharge time
  report.push_back(0x00);                                               // status: received
  fromCentre(rpData(3, report));
  EXPECT_EQ(replies().back(), (Bytes{0x02, 3, 0x41, 0x02, 0x00, 0x00}));
  kivo::auto_ptr<Sip::TextMessage> m = manager->nextIncomingTextMessage();
  EXPECT_EQ(textOf(*m), "The message you sent to +491701234567 has been delivered.");
  EXPECT_EQ(std::string(m->peer.user.view()), "+4915550000");
  EXPECT_EQ(std::string(m->peer.host.view()), "smsc.example.com");
}

TEST_F(SmsOverIpTest, OnlyTheServiceCentreMaySendShortMessages) {
  start();
  const codec::message_part part = partsOf("hello", 0)[0];
  fromCentre(rpData(1, deliverTpdu("4911", part, 0)), "sip:+49-1555-0000@other.example.net;user=phone");
  EXPECT_EQ(count("200"), 1u) << "the same number, written with separators";
  fromCentre(rpData(2, deliverTpdu("4911", part, 0)), "sip:+4915550001@smsc.example.com");
  EXPECT_EQ(count("403"), 1u);
  EXPECT_EQ(replies().size(), 1u) << "nothing acknowledged for the stranger";
  EXPECT_EQ(takeAll(), std::vector<std::string>{"hello"});
}

TEST_F(SmsOverIpTest, WaitingTextsAndIncompleteMessagesAreBounded) {
  start();
  const std::vector<codec::message_part> parts = partsOf(std::string(200, 'p'), 0);
  // 65 incomplete messages: the oldest goes.
  for (int i = 0; i < 65; ++i) {
    codec::message_part p = parts[0];
    p.user_data[3] = uint8_t(i);  // the concatenation reference
    fromCentre(rpData(uint8_t(i), deliverTpdu("4933", p, 0)));
  }
  EXPECT_EQ(manager->umtsSms()->reassemblyCount(), Sip::TextMessageManager::UmtsSms::MaxReassemblies);
  codec::message_part last = parts[1];
  last.user_data[3] = 0;
  fromCentre(rpData(70, deliverTpdu("4933", last, 0)));
  EXPECT_FALSE(manager->hasIncomingTextMessage()) << "the first message was dropped";
  last.user_data[3] = 64;
  fromCentre(rpData(71, deliverTpdu("4933", last, 0)));
  EXPECT_EQ(takeAll().size(), 1u);

  // Untaken texts: at most 1024; the next RP-DATA gets RP-ERROR 22.
  const codec::message_part single = partsOf("x", 0)[0];
  for (int i = 0; i < Sip::TextMessageManager::MaxQueuedMessages; ++i)
    fromCentre(rpData(uint8_t(i), deliverTpdu("4944", single, 0)));
  fromCentre(rpData(0xEE, deliverTpdu("4944", single, 0)));
  EXPECT_EQ(replies().back(), (Bytes{0x04, 0xEE, 0x01, 22}));
  EXPECT_EQ(takeAll().size(), size_t(Sip::TextMessageManager::MaxQueuedMessages));
}

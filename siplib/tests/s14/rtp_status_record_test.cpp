// The status records the session hands the call: the reset of a stream's
// security record and the text of the local interface in the NAT-traversal
// status.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Rtp_Session.h"

namespace {

using Security = Rtp::Session::SecurityStatus;
using Local = Rtp::Session::NatTraversalStatus::LocalInterface;

Security filled() {
  Security s;
  s.active = true;
  s.reserved = 9;
  s.state = Security::Encrypted;
  s.keyExchange = Rtp::KeyExchange::Zrtp;
  s.cipherSuite.name = "AES_CM_128_HMAC_SHA1_80";
  s.cipherSuite.description = "AES-128 counter mode";
  std::memset(s.remoteZid, 0xAB, sizeof s.remoteZid);
  s.flags = 0x1F;
  for (int32_t& st : s.secretStates) st = Security::Matched;
  s.mismatch = s.pbxEnrollment = s.mitm = true;
  s.confirmInfo = {true, "abcd", true, true};
  s.confirmInfoFromMitm = {true, "wxyz", true, false};
  return s;
}

// Every field a key exchange writes goes back to its initial value: numbers
// and flags 0, the four texts empty, the secret states "not available";
// whether the stream runs belongs to the session and stays.
TEST(RtpStatusRecord, SecurityResetClearsWhatTheKeyExchangeWrote) {
  struct Row {
    const char* field;
    bool (*cleared)(const Security&);
  };
  const Row rows[] = {
      {"reserved", [](const Security& s) { return s.reserved == 0; }},
      {"state", [](const Security& s) { return s.state == Security::Unencrypted; }},
      {"keyExchange", [](const Security& s) { return s.keyExchange == Rtp::KeyExchange::None; }},
      {"cipher texts", [](const Security& s) { return s.cipherSuite.name.empty() && s.cipherSuite.description.empty(); }},
      {"remote ZID",
       [](const Security& s) {
         for (uint8_t b : s.remoteZid)
           if (b) return false;
         return true;
       }},
      {"flags", [](const Security& s) { return s.flags == 0; }},
      {"secret states",
       [](const Security& s) {
         for (int32_t st : s.secretStates)
           if (st != Security::NotAvailable) return false;
         return true;
       }},
      {"peer flags", [](const Security& s) { return !s.mismatch && !s.pbxEnrollment && !s.mitm; }},
      {"SAS", [](const Security& s) { return s.confirmInfo == Security::Sas(); }},
      {"SAS of the intermediary", [](const Security& s) { return s.confirmInfoFromMitm == Security::Sas(); }},
      {"active kept", [](const Security& s) { return s.active; }},
  };
  Security s = filled();
  for (const Row& r : rows) EXPECT_FALSE(r.cleared(s) && std::strcmp(r.field, "active kept") != 0) << r.field;
  s.reset();
  for (const Row& r : rows) EXPECT_TRUE(r.cleared(s)) << r.field;
  Security inactive = filled();
  inactive.active = false;
  inactive.reset();
  EXPECT_EQ(inactive, Security());
}

kivo::network::address parsed(const char* text) { return kivo::network::address::from_string(kivo::string_ref(text)); }

// Label, "[", the address, "@", the interface name, "]".
TEST(RtpStatusRecord, LocalInterfaceText) {
  struct Row {
    const char* name;
    const char* label;
    const char* address;
    const char* expected;
  };
  const Row rows[] = {
      {"eth0", "Ethernet", "192.0.2.7:40000", "Ethernet[192.0.2.7:40000@eth0]"},
      {"wwan0", "", "10.1.0.7:5004", "[10.1.0.7:5004@wwan0]"},
      {"", "", "[2001:db8::5]:40002", "[[2001:DB8:0:0:0:0:0:5]:40002@]"},
  };
  for (const Row& r : rows) {
    Local l;
    l.name = r.name;
    l.label = r.label;
    l.address = parsed(r.address);
    EXPECT_EQ(std::string(l.text().view()), r.expected) << r.expected;
  }
}

}  // namespace

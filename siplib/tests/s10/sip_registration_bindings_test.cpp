// The default registration's bindings: which Contact of a 2xx is ours,
// stale bindings of earlier runs un-registered first, the saved record read
// as outside input, and retransmissions that go out as first sent.
#include "Sip_RegistrationDefault.h"
#include "kivo_time.h"
#include "sip_registration_support.h"

using namespace sip_registration_test;
using State = Sip::IRegistration::State;

namespace {

class RegistrationBindings : public RegistrationFixture {
 protected:
  Sip::RegistrationDefault& impl() { return static_cast<Sip::RegistrationDefault&>(reg()); }
};

// The Contact-List of a 200 carrying these Contact lines.
tree contact_list(const std::vector<std::string>& contacts) {
  std::string text = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKx\r\nTo: <sip:a@b>;tag=1\r\n"
                     "From: <sip:a@b>;tag=2\r\nCall-ID: x\r\nCSeq: 1 REGISTER\r\n";
  for (const std::string& c : contacts) text += "Contact: " + c + "\r\n";
  Owned parsed = sip_transaction_test::parse(text + "Content-Length: 0\r\n\r\n");
  EXPECT_TRUE(parsed) << text;
  return parsed ? (*parsed)["Headers"]["Contact-List"] : tree();
}

tree one_contact(const std::string& text) {
  tree list = contact_list({text});
  return list.child_count() ? list.child(0) : tree();
}

std::string cseq_of(const tree& m) { return std::string(m["Headers"]["CSeq"].data.view()); }
std::string call_id_of(const tree& m) { return std::string(m["Headers"]["Call-ID"].data.view()); }
const tree& contact_of(const tree& m) { return m["Headers"]["Contact-List"]["Contact"]; }

std::string fresh_record(int64_t seconds) {
  return std::to_string(kivo::time::now_utc() / 1000000) + "+" + std::to_string(seconds);
}

}  // namespace

TEST(RegistrationContacts, Match) {
  struct row {
    const char* a;
    const char* b;
    bool match;
  };
  const row rows[] = {
      {"<sip:alice@192.0.2.1:5062;rinstance=AAA>", "<sip:alice@192.0.2.1:5062;rinstance=AAA>;expires=3", true},
      {"<sip:alice@192.0.2.1:5062;rinstance=AAA>", "<sip:alice@192.0.2.1:5063;rinstance=AAA>", false},
      {"<sip:alice@192.0.2.1:5062;rinstance=AAA>", "<sip:alice@192.0.2.1:5062;rinstance=BBB>", false},
      {"<sip:alice@192.0.2.1:5062;rinstance=AAA>", "<sip:Alice@192.0.2.1:5062;rinstance=AAA>", false},
      {"<sip:alice@192.0.2.1:5062>", "<sip:alice@192.0.2.1:5062>", true},
      {"<sip:alice@192.0.2.1:5062>;reg-id=1;+sip.instance=\"<urn:uuid:1>\"",
       "<sip:alice@192.0.2.1:5062>;reg-id=1;+sip.instance=\"<urn:uuid:1>\"", true},
      {"<sip:alice@192.0.2.1:5062;rinstance=A>;reg-id=1;+sip.instance=\"<urn:uuid:1>\"",
       "<sip:alice@192.0.2.1:5062;rinstance=B>;reg-id=1;+sip.instance=\"<urn:uuid:1>\"", true},
      {"<sip:alice@192.0.2.1:5062;rinstance=A>;reg-id=1;+sip.instance=\"<urn:uuid:1>\"",
       "<sip:alice@192.0.2.1:5062;rinstance=B>;reg-id=1;+sip.instance=\"<urn:uuid:2>\"", false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(Sip::RegistrationDefault::contactsMatch(one_contact(r.a), one_contact(r.b)), r.match) << r.a << " " << r.b;
    EXPECT_EQ(Sip::RegistrationDefault::contactsMatch(one_contact(r.b), one_contact(r.a)), r.match) << r.b << " " << r.a;
  }
}

TEST_F(RegistrationBindings, WhichContactIsOurs) {
  make();
  const std::string ours = "<sip:alice@192.0.2.1:5062;rinstance=AAA>";
  const std::string instance = "<sip:alice@192.0.2.1:5062>;reg-id=5;+sip.instance=\"<urn:uuid:1>\"";
  struct row {
    std::string our;
    std::vector<std::string> list;
    const char* expires;  // the 2xx's Expires header
    int32_t expected;     // the list's size: none
  };
  const row rows[] = {
      {ours, {ours + ";expires=120", ours + ";expires=3600"}, "", 1},
      {ours, {ours + ";expires=3600", ours + ";expires=3600"}, "", 0},  // ties keep the earlier
      {ours, {ours}, "", 0},
      // Another device's binding is never ours, even alone.
      {ours, {"<sip:alice@192.0.2.9:5062;rinstance=BBB>;expires=30"}, "", 1},
      {ours, {"<sip:alice@192.0.2.9:5062>;reg-id=7;+sip.instance=\"<urn:uuid:9>\""}, "", 1},
      {ours, {"<sip:alice@192.0.2.9:5062;rinstance=BBB>", "<sip:alice@192.0.2.9:5062;rinstance=CCC>"}, "", 2},
      // A Contact without any device key stands in for ours when it asks no more than we did.
      {ours, {"<sip:alice@192.0.2.9:5062;rinstance=BBB>", "<sip:alice@203.0.113.7:1024>;expires=300"}, "", 1},
      {ours, {"<sip:alice@203.0.113.7:1024>;expires=100", "<sip:alice@203.0.113.7:1025>;expires=200"}, "", 1},
      {ours, {"<sip:alice@203.0.113.7:1024>;expires=600", "<sip:alice@203.0.113.7:1025>;expires=900"}, "", 2},
      {ours, {"<sip:alice@203.0.113.7:1024>"}, "3600", 0},  // alone and keyless: still taken
      {instance, {"<sip:alice@192.0.2.1:5062>;reg-id=5;+sip.instance=\"<urn:uuid:2>\"", instance}, "", 1},
  };
  for (const row& r : rows) {
    const tree list = contact_list(r.list);
    EXPECT_EQ(impl().indexOfMostRecentMatchingContact(list, kivo::string_ref(r.expires), one_contact(r.our)), r.expected)
        << r.our << " / " << r.list[0];
  }
}

TEST_F(RegistrationBindings, AnotherDevicesLoneBindingIsNotOurs) {
  settings->Optional.UseRegisterResponseContact = true;
  make();
  reg().doRegisterWithServer();
  run();
  respond("200", "OK", "Contact: <sip:alice@198.51.100.4:5060;rinstance=OTHER>;expires=30\r\n");
  EXPECT_EQ(reg().doState(), State::Registered);
  EXPECT_EQ(reg().doActualExpires(), 300000u);  // not the other device's 30 s
  // Our Contact stays the one we registered, not the other device's.
  EXPECT_NE(attr(shared->getCurrentContact()["Uri"], "host"), "198.51.100.4");
}

TEST_F(RegistrationBindings, InstanceAccountsUseRegId) {
  ASSERT_TRUE(settings->Optional.Capabilities.set("sip.instance", "<urn:uuid:1>"));
  make();
  reg().doRegisterWithServer();
  run();
  const tree& c = contact_of(*last("REGISTER"));
  const std::string reg_id = attr(c["Params"], "reg-id");
  EXPECT_TRUE(shared->isValidRinstance(kivo::string_ref(reg_id.c_str()))) << reg_id;
  EXPECT_EQ(reg_id.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(c["Uri"]["Params"].attributes.find_index("rinstance"), c["Uri"]["Params"].attributes.size());
  EXPECT_NE(wire(*last("REGISTER")).find("+sip.instance"), std::string::npos);
  accept();
  EXPECT_EQ(reg().doState(), State::Registered);
  EXPECT_EQ(reg().doRegistrationState().RegisteredContacts.child_count(), 0);
}

TEST_F(RegistrationBindings, RestartUnregistersTheStaleBindingFirst) {
  settings->Optional.UseStaleViaWhenUnregisteringStaleContact = true;
  Sip::RegistrationRecord& saved = settings->Optional.RegistrationState;
  saved.Rinstance = "0A1B2C3D";
  saved.CallId = "saved-call-id";
  saved.SeqNo = "41";
  tree stale = one_contact("<sip:alice@192.0.2.1:5070;rinstance=0A1B2C3D>");
  stale["Params"].attributes.set("expires", kivo::string_ref(fresh_record(300).c_str()));
  saved.RegisteredContacts.add(stale);
  make();
  reg().doRegisterWithServer();
  run();
  ASSERT_EQ(count("REGISTER"), 1u);
  const tree& un = *last("REGISTER");
  EXPECT_EQ(attr(contact_of(un)["Uri"], "port"), "5070");
  EXPECT_EQ(attr(contact_of(un)["Params"], "expires"), "0");
  EXPECT_EQ(header_line(un, "Expires"), "Expires: 0");
  EXPECT_EQ(attr(un["Headers"]["Via-List"]["Via"], "port"), "5070");
  EXPECT_EQ(attr(un["Headers"]["Via-List"]["Via"], "host"), "192.0.2.1");
  EXPECT_EQ(call_id_of(un), "saved-call-id");
  EXPECT_EQ(cseq_of(un), "41");
  // Whatever the answer, our own REGISTER follows.
  respond("500", "Server Internal Error");
  ASSERT_EQ(count("REGISTER"), 2u);
  const tree& ours = *last("REGISTER");
  EXPECT_EQ(attr(contact_of(ours)["Uri"], "port"), "5062");
  EXPECT_EQ(attr(contact_of(ours)["Uri"]["Params"], "rinstance"), "0A1B2C3D");
  EXPECT_EQ(header_line(ours, "Expires"), "Expires: 300");
  EXPECT_EQ(call_id_of(ours), "saved-call-id");
  EXPECT_EQ(cseq_of(ours), "42");
  EXPECT_EQ(reg().doState(), State::Registering);
  accept();
  EXPECT_EQ(reg().doState(), State::Registered);
  const tree& list = reg().doRegistrationState().RegisteredContacts;
  ASSERT_EQ(list.child_count(), 1);
  EXPECT_EQ(attr(list.child(0)["Uri"], "port"), "5062");
  EXPECT_NE(attr(list.child(0)["Params"], "expires").find('+'), std::string::npos);
  EXPECT_EQ(reg().doRegistrationState().SeqNo, kivo::string("43"));
}

TEST_F(RegistrationBindings, TwoSavedBindings) {
  Sip::RegistrationRecord& saved = settings->Optional.RegistrationState;
  saved.Rinstance = "0A1B2C3D";
  saved.CallId = "saved";
  for (const char* port : {"5070", "5062"}) {
    tree c = one_contact(std::string("<sip:alice@192.0.2.1:") + port + ";rinstance=0A1B2C3D>");
    c["Params"].attributes.set("expires", kivo::string_ref(fresh_record(300).c_str()));
    saved.RegisteredContacts.add(c);
  }
  make();
  reg().doRegisterWithServer();
  run();
  EXPECT_EQ(attr(contact_of(*last("REGISTER"))["Uri"], "port"), "5070");
  EXPECT_EQ(header_line(*last("REGISTER"), "Expires"), "Expires: 0");
  respond("200", "OK");
  // The second matches our Contact: our REGISTER refreshes it.
  ASSERT_EQ(count("REGISTER"), 2u);
  EXPECT_EQ(attr(contact_of(*last("REGISTER"))["Uri"], "port"), "5062");
  EXPECT_EQ(header_line(*last("REGISTER"), "Expires"), "Expires: 300");
  accept();
  EXPECT_EQ(reg().doState(), State::Registered);
  EXPECT_EQ(reg().doRegistrationState().RegisteredContacts.child_count(), 1);
}

TEST_F(RegistrationBindings, SavedExpiryRecords) {
  struct row {
    std::string expires;
    bool unregistered_first;
  };
  const row rows[] = {
      {"1000+60", false},                 // long passed: dropped silently
      {fresh_record(300), true},          // still granted
      {"123", true},                      // no "+": never passes by time
      {"1+2+3", true},                    // three parts
      {"abc+60", true},                   // letters
      {"1+99999999999999999999999", true},  // overflowing: invalid, never passes
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.expires);
    settings.reset(new Sip::Settings);
    settings->UserName = "alice";
    settings->Domain = "example.com";
    settings->RouteSet.push_back(route("192.0.2.10", "5060"));
    tree c = one_contact("<sip:alice@192.0.2.1:5070;rinstance=0A1B2C3D>");
    c["Params"].attributes.set("expires", kivo::string_ref(r.expires.c_str()));
    settings->Optional.RegistrationState.Rinstance = "0A1B2C3D";
    settings->Optional.RegistrationState.RegisteredContacts.add(c);
    handle.reset();
    if (shared) shared->releaseReference();
    transport->sent.clear();
    make();
    reg().doRegisterWithServer();
    run();
    ASSERT_EQ(count("REGISTER"), 1u);
    EXPECT_EQ(header_line(*last("REGISTER"), "Expires") == "Expires: 0", r.unregistered_first);
  }
}

TEST_F(RegistrationBindings, SavedRecordIsReadAsOutsideInput) {
  struct row {
    const char* rinstance;
    const char* seq;
    bool keeps_rinstance;
    const char* first_cseq;
    const char* record_seq;  // the record's text before anything is sent
  };
  const row rows[] = {
      {"0A1B2C3D", "57", true, "57", "57"},      {"0A1B2C3D", "0", true, "1", "1"},
      {"0A1B2C3D", "12a", true, "1", "1"},       {"0A1B2C3D", "99999999999", true, "1", "1"},
      {"0A1B2C3D", "4294967295", true, "4294967295", "4294967295"},
      {"", "", false, "1", "1"},                 {"zz\r\nX: 1", "-3", true, "1", "1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.rinstance) + "/" + r.seq);
    settings.reset(new Sip::Settings);
    settings->UserName = "alice";
    settings->Domain = "example.com";
    settings->RouteSet.push_back(route("192.0.2.10", "5060"));
    settings->Optional.RegistrationState.Rinstance = r.rinstance;
    settings->Optional.RegistrationState.SeqNo = r.seq;
    handle.reset();
    if (shared) shared->releaseReference();
    transport->sent.clear();
    make();
    EXPECT_EQ(std::string(reg().doRegistrationState().SeqNo.view()), r.record_seq);
    EXPECT_FALSE(reg().doRegistrationState().CallId.empty());
    reg().doRegisterWithServer();
    run();
    ASSERT_EQ(count("REGISTER"), 1u);
    EXPECT_EQ(cseq_of(*last("REGISTER")), r.first_cseq);
    const std::string sent_rinstance = attr(contact_of(*last("REGISTER"))["Uri"]["Params"], "rinstance");
    EXPECT_EQ(sent_rinstance == r.rinstance, r.keeps_rinstance) << wire(*last("REGISTER"));
    if (!r.keeps_rinstance) {
      EXPECT_EQ(sent_rinstance.size(), 8u);
    }
    EXPECT_EQ(header_line(*last("REGISTER"), "X"), "");  // escaped, never a header of its own
  }
}

TEST_F(RegistrationBindings, RetransmissionsGoOutAsFirstSent) {
  make();
  reg().doRegisterWithServer();
  run();
  run_for(6100);  // retransmitted over UDP after 2 s, then 4 s
  std::vector<const tree*> all;
  for (auto& s : transport->sent) all.push_back(s.message.get());
  ASSERT_GE(all.size(), 3u);
  for (const tree* m : all) EXPECT_EQ(wire(*m), wire(*all[0]));
  EXPECT_EQ(reg().doRegistrationState().RegisteredContacts.child_count(), 1);

  // The un-REGISTER of a stale binding is retransmitted as the same un-REGISTER.
  tree stale = one_contact("<sip:alice@192.0.2.1:5070;rinstance=0A1B2C3D>");
  stale["Params"].attributes.set("expires", kivo::string_ref(fresh_record(300).c_str()));
  Sip::RegistrationRecord record;
  record.Rinstance = "0A1B2C3D";
  record.RegisteredContacts.add(stale);
  reg().doReset(record);
  transport->sent.clear();
  reg().doRegisterWithServer();
  run();
  run_for(6100);
  ASSERT_GE(transport->sent.size(), 3u);
  for (auto& s : transport->sent) {
    EXPECT_EQ(wire(*s.message), wire(*transport->sent[0].message));
    EXPECT_EQ(attr(contact_of(*s.message)["Uri"], "port"), "5070");
  }
}

TEST_F(RegistrationBindings, StaleUnregisterTimingOutGivesUpTheStaleBindings) {
  tree stale = one_contact("<sip:alice@192.0.2.1:5070;rinstance=0A1B2C3D>");
  stale["Params"].attributes.set("expires", kivo::string_ref(fresh_record(3000).c_str()));
  settings->Optional.RegistrationState.Rinstance = "0A1B2C3D";
  settings->Optional.RegistrationState.RegisteredContacts.add(stale);
  settings->Optional.RegistrationState.RegisteredContacts.add(stale);
  make();
  reg().doRegisterWithServer();
  run();
  EXPECT_EQ(header_line(*last("REGISTER"), "Expires"), "Expires: 0");
  run_for(32000);  // timer F
  ASSERT_EQ(count("REGISTER"), 2u);
  EXPECT_EQ(header_line(*last("REGISTER"), "Expires"), "Expires: 300");
  EXPECT_EQ(attr(contact_of(*last("REGISTER"))["Uri"], "port"), "5062");
  EXPECT_EQ(reg().doState(), State::Registering);
  accept();
  EXPECT_EQ(reg().doState(), State::Registered);
  EXPECT_EQ(reg().doRegistrationState().RegisteredContacts.child_count(), 1);
}

// The default registration over the real transaction layer: its REGISTER,
// the registrar's answers, refreshes, notifications, un-registration and
// reset, in virtual time.
#include "Sip_RegistrationDefault.h"
#include "kivo_net_sip_layer_message.h"
#include "sip_registration_support.h"

using namespace sip_registration_test;
using State = Sip::IRegistration::State;
namespace sip_error = kivo::network::sip::error;

namespace {

class RegistrationDefault : public RegistrationFixture {};

std::string cseq_of(const tree& m) { return std::string(m["Headers"]["CSeq"].data.view()); }
std::string call_id_of(const tree& m) { return std::string(m["Headers"]["Call-ID"].data.view()); }
const tree& contact_of(const tree& m) { return m["Headers"]["Contact-List"]["Contact"]; }

}  // namespace

TEST(RegistrationInterface, NamesAndErrorDomain) {
  using R = Sip::IRegistration;
  const char* states[] = {"NotRegistered", "Registering", "Registered", "Unregistering", "Unauthorized", "Error", "!!!"};
  for (int32_t i = 0; i <= 6; ++i) EXPECT_EQ(std::string(R::stateName(i).view()), states[i]);
  EXPECT_EQ(std::string(R::stateName(-1).view()), "!!!");
  const char* hints[] = {"Unknown", "Foreground", "Background", "!!!"};
  for (int32_t i = 0; i <= 3; ++i) EXPECT_EQ(std::string(R::hintName(i).view()), hints[i]);
  EXPECT_EQ(std::string(R::errorDomain().name().view()), "SIP-REGISTRATION");
  EXPECT_EQ(std::string(R::errorDomain().format(0).view()), "SIP-REGISTRATION(0): Moved Permanently");
  EXPECT_EQ(std::string(R::errorDomain().format(1).view()), "SIP-REGISTRATION(1): Forbidden SIP Server");
  EXPECT_EQ(std::string(R::errorDomain().format(2).view()), "SIP-REGISTRATION(2): !!!");
}

TEST_F(RegistrationDefault, FirstRegisterAndRefresh) {
  settings->Optional.RegistrationRefreshFactorInPercents = 50;
  make();
  EXPECT_EQ(handle.refreshScheduler.get(), nullptr);
  EXPECT_EQ(reg().doState(), State::NotRegistered);
  EXPECT_EQ(count("REGISTER"), 0u);  // nothing before the first request
  reg().doRegisterWithServer();
  run();
  ASSERT_EQ(count("REGISTER"), 1u);
  const tree& first = *last("REGISTER");
  EXPECT_EQ(attr(first, "uri"), "sip:example.com");
  EXPECT_EQ(header_line(first, "To"), "To: <sip:alice@example.com>");
  EXPECT_EQ(header_line(first, "Expires"), "Expires: 300");
  EXPECT_EQ(cseq_of(first), "1");
  const std::string rinstance = attr(contact_of(first)["Uri"]["Params"], "rinstance");
  EXPECT_EQ(rinstance.size(), 8u);
  EXPECT_EQ(rinstance.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(attr(contact_of(first)["Params"], "expires"), "300");
  EXPECT_EQ(contact_of(first)["Params"].attributes.find_index("reg-id"), contact_of(first)["Params"].attributes.size());
  EXPECT_EQ(reg().doState(), State::Registering);
  EXPECT_FALSE(shared->registered);

  respond("100", "Trying");
  EXPECT_EQ(reg().doState(), State::Registering);
  accept("3600");
  EXPECT_EQ(reg().doState(), State::Registered);
  EXPECT_TRUE(shared->registered);
  EXPECT_EQ(std::string(reg().doLastResponseCodeAndPhrase().view()), "200 OK");
  EXPECT_EQ(reg().doActualExpires(), 3600000u);  // our binding's parameter beats the header
  EXPECT_EQ(reg().doRegistrationState().SeqNo, kivo::string("2"));
  EXPECT_EQ(reg().doRegistrationState().RegisteredContacts.child_count(), 1);

  // Refresh at half the granted hour, less 5 to 20 seconds.
  run_for(1800000 - 20001);
  EXPECT_EQ(count("REGISTER"), 1u);
  run_for(15001);
  ASSERT_EQ(count("REGISTER"), 2u);
  const tree& refresh = *last("REGISTER");
  EXPECT_EQ(cseq_of(refresh), "2");
  EXPECT_EQ(call_id_of(refresh), call_id_of(first));
  EXPECT_EQ(attr(contact_of(refresh)["Uri"]["Params"], "rinstance"), rinstance);
  EXPECT_EQ(reg().doRealState(), State::Registering);
  EXPECT_EQ(reg().doState(), State::Registered);  // a refresh is no loss of registration
  EXPECT_TRUE(shared->registered);
  accept();
  EXPECT_EQ(reg().doRealState(), State::Registered);
  EXPECT_EQ(reg().doRegistrationState().RegisteredContacts.child_count(), 1);
}

TEST_F(RegistrationDefault, DigestChallengeIsAnsweredInsideTheContext) {
  make();
  reg().doRegisterWithServer();
  run();
  respond("401", "Unauthorized",
          "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth\", algorithm=MD5\r\n");
  ASSERT_EQ(count("REGISTER"), 2u);
  EXPECT_NE(header_line(*last("REGISTER"), "Authorization").find("username=\"alice\""), std::string::npos);
  EXPECT_EQ(cseq_of(*last("REGISTER")), "2");
  EXPECT_EQ(reg().doState(), State::Registering);
  accept();
  EXPECT_EQ(reg().doState(), State::Registered);
}

TEST_F(RegistrationDefault, FinalFailures) {
  struct row {
    const char* code;
    const char* phrase;
    const char* extra;
    State state;
    const kivo::error_domain* domain;  // null: no entry
    int32_t error;
    const char* text;  // the start of the entry's note
  };
  const kivo::error_domain* reg_domain = &Sip::IRegistration::errorDomain();
  const kivo::error_domain* sip = &sip_error::domain();
  const row rows[] = {
      {"401", "Unauthorized", "", State::Unauthorized, nullptr, 0, ""},
      {"407", "Proxy Authentication Required", "", State::Unauthorized, nullptr, 0, ""},
      {"403", "Forbidden", "", State::Unauthorized, nullptr, 0, ""},
      {"403", "Forbidden SIP Server", "", State::Error, reg_domain, 1, ""},
      {"301", "Moved Permanently", "Contact: <sip:alice@other.example.com>\r\n", State::Error, reg_domain, 0,
       "<Contact"},
      {"500", "Server Internal Error", "", State::Error, sip, 0, "SIP/2.0 500 Server Internal Error\n"},
      {"423", "Interval Too Brief", "", State::Error, sip, 1,
       "Missing or invalid Min-Expires header in \"423 Interval too brief\" response.\nMin-Expires: "},
      {"423", "Interval Too Brief", "Min-Expires: 300\r\n", State::Error, sip, 1,
       "Missing or invalid Min-Expires header in \"423 Interval too brief\" response.\nMin-Expires: 300"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.code) + " " + r.phrase);
    settings.reset(new Sip::Settings);
    settings->UserName = "alice";
    settings->Domain = "example.com";
    settings->RouteSet.push_back(route("192.0.2.10", "5060"));
    handle.reset();
    if (shared) shared->releaseReference();
    transport->sent.clear();
    make();
    reg().doRegisterWithServer();
    run();
    respond(r.code, r.phrase, r.extra);
    EXPECT_EQ(reg().doState(), r.state);
    EXPECT_FALSE(shared->registered);
    kivo::error_stack errors;
    reg().doError(errors);
    if (!r.domain) {
      EXPECT_TRUE(errors.empty());
      continue;
    }
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].domain, r.domain);
    EXPECT_EQ(errors[0].code, r.error);
    EXPECT_EQ(std::string(errors[0].note.view()).rfind(r.text, 0), 0u) << errors[0].note.view();
    if (std::string(r.code) == "301") {
      EXPECT_EQ(attr(reg().doRedirectionContact()["Uri"], "host"), "other.example.com");
    }
    EXPECT_EQ(count("REGISTER"), 1u);  // nothing more is sent
  }
}

TEST_F(RegistrationDefault, IntervalTooBriefRetriesWithMinExpires) {
  make();
  reg().doRegisterWithServer();
  run();
  respond("423", "Interval Too Brief", "Min-Expires: 3600\r\n");
  ASSERT_EQ(count("REGISTER"), 2u);
  EXPECT_EQ(header_line(*last("REGISTER"), "Expires"), "Expires: 3600");
  EXPECT_EQ(attr(contact_of(*last("REGISTER"))["Params"], "expires"), "3600");
  EXPECT_EQ(reg().doState(), State::Registering);
  // The same value once more is a loop the registrar would keep us in.
  respond("423", "Interval Too Brief", "Min-Expires: 3600\r\n");
  EXPECT_EQ(reg().doState(), State::Error);
  EXPECT_EQ(count("REGISTER"), 2u);
}

TEST_F(RegistrationDefault, GrantedExpiry) {
  struct row {
    const char* header;          // Expires header of the 2xx, "" none
    const char* param;           // expires of our binding, "" none
    uint32_t expected_seconds;
  };
  const row rows[] = {{"", "", 300}, {"", "10", 30}, {"600", "", 600}, {"600", "1200", 1200}, {"99999999", "", 86400}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.header) + "/" + r.param);
    settings.reset(new Sip::Settings);
    settings->UserName = "alice";
    settings->Domain = "example.com";
    settings->RouteSet.push_back(route("192.0.2.10", "5060"));
    handle.reset();
    if (shared) shared->releaseReference();
    make();
    reg().doRegisterWithServer();
    run();
    std::string extra = echoed_contact(*last("REGISTER"), r.param);
    if (!*r.param) {  // the echo without any expires parameter
      tree c(contact_of(*last("REGISTER")));
      c["Params"].attributes.remove(c["Params"].attributes.find_index("expires"));
      tree m(kivo::string_ref("Response"));
      m["Headers"]["Contact-List"].add(c);
      extra = header_line(m, "Contact") + "\r\n";
    }
    if (*r.header) extra += std::string("Expires: ") + r.header + "\r\n";
    respond("200", "OK", extra);
    EXPECT_EQ(reg().doActualExpires(), r.expected_seconds * 1000);
  }
}

TEST_F(RegistrationDefault, NotificationIsDeliveredOncePerInstall) {
  make();
  arm();
  reg().doRegisterWithServer();  // NotRegistered -> Registering
  respond("200", "OK");          // and Registered before the loop ran the post
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(reg().doState(), State::Registered);
  reg().doUnregisterFromServer();
  run();
  EXPECT_EQ(notifications, 1);  // nothing installed
  arm();
  respond("200", "OK");
  EXPECT_EQ(notifications, 2);
  EXPECT_EQ(reg().doState(), State::NotRegistered);
  EXPECT_EQ(header_line(*last("REGISTER"), "Warning"), "");
  // A reset withdraws the undelivered post and drops the message.
  arm();
  reg().doRegisterWithServer();
  reg().doReset();
  run();
  EXPECT_EQ(notifications, 2);
  reg().doRegisterWithServer();
  run();
  EXPECT_EQ(notifications, 2);
}

TEST_F(RegistrationDefault, UnregisterWhileTheFirstRegisterIsInFlight) {
  make();
  reg().doRegisterWithServer();
  run();
  reg().doRegisterWithServer(Sip::IRegistration::Background);  // only stores the hint
  run();
  EXPECT_EQ(count("REGISTER"), 1u);
  reg().doUnregisterFromServer();
  run();
  EXPECT_EQ(count("REGISTER"), 1u);
  EXPECT_EQ(reg().doState(), State::Unregistering);
  accept();
  ASSERT_EQ(count("REGISTER"), 2u);
  const tree& un = *last("REGISTER");
  EXPECT_EQ(header_line(un, "Expires"), "Expires: 0");
  EXPECT_EQ(attr(contact_of(un)["Params"], "expires"), "0");
  EXPECT_EQ(attr(contact_of(un)["Uri"]["Params"], "rinstance"),
            attr(contact_of(*sent("REGISTER")[0])["Uri"]["Params"], "rinstance"));
  EXPECT_NE(header_line(un, "P-hint"), "");
  EXPECT_EQ(cseq_of(un), "2");
  respond("200", "OK");
  EXPECT_EQ(reg().doState(), State::NotRegistered);
  EXPECT_FALSE(shared->registered);
  EXPECT_EQ(reg().doRegistrationState().RegisteredContacts.child_count(), 0);
  EXPECT_EQ(count("REGISTER"), 2u);
  run_for(3600000);
  EXPECT_EQ(count("REGISTER"), 2u);  // no refresh left behind
}

TEST_F(RegistrationDefault, UnregisterCarriesTheWarning) {
  make();
  reg().doRegisterWithServer();
  run();
  accept();
  reg().doUnregisterFromServer(Sip::Warning(kivo::string_ref("Going away")));
  run();
  ASSERT_EQ(count("REGISTER"), 2u);
  EXPECT_NE(header_line(*last("REGISTER"), "Warning").find("399"), std::string::npos);
  EXPECT_NE(header_line(*last("REGISTER"), "Warning").find("\"Going away\""), std::string::npos);
  respond("200", "OK");
  reg().doRegisterWithServer();
  reg().doUnregisterFromServer();  // the warning went with the last un-registration
  accept();
  EXPECT_EQ(header_line(*last("REGISTER"), "Expires"), "Expires: 0");
  EXPECT_EQ(header_line(*last("REGISTER"), "Warning"), "");
}

TEST_F(RegistrationDefault, BackgroundHintOnEveryRegister) {
  settings->Optional.RegistrationRefreshFactorInPercents = 100;
  make();
  reg().doRegisterWithServer(Sip::IRegistration::Background);
  run();
  EXPECT_EQ(header_line(*last("REGISTER"), "P-hint"), "P-hint: background");
  accept("60");
  run_for(60000);
  ASSERT_EQ(count("REGISTER"), 2u);
  EXPECT_EQ(header_line(*last("REGISTER"), "P-hint"), "P-hint: background");
  accept("60");
  reg().doRegisterWithServer(Sip::IRegistration::Foreground);
  run();
  ASSERT_EQ(count("REGISTER"), 3u);
  EXPECT_EQ(header_line(*last("REGISTER"), "P-hint"), "");
}

TEST_F(RegistrationDefault, ResetKeepsCallIdAndSequence) {
  make();
  arm();
  reg().doRegisterWithServer();
  run();
  const std::string call_id = call_id_of(*last("REGISTER"));
  ASSERT_EQ(notifications, 1);
  accept();
  arm();
  reg().doReset();
  run();
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(reg().doState(), State::NotRegistered);
  EXPECT_EQ(reg().doPreState(), State::NotRegistered);
  EXPECT_FALSE(shared->registered);
  reg().doRegisterWithServer();
  run();
  EXPECT_EQ(call_id_of(*last("REGISTER")), call_id);
  EXPECT_EQ(cseq_of(*last("REGISTER")), "2");
  run_for(3600000);
  EXPECT_EQ(count("REGISTER"), 2u);  // the old refresh went with the reset
}

TEST_F(RegistrationDefault, RefreshSchedulerTakesOverTheTiming) {
  RecordingSchedulerFactory factory;
  make(&factory);
  ASSERT_NE(factory.made, nullptr);
  EXPECT_EQ(handle.refreshScheduler.get(), factory.made);
  reg().doRegisterWithServer();
  run();
  accept("3600");
  ASSERT_EQ(factory.made->asked.size(), 1u);
  EXPECT_EQ(factory.made->asked[0], shared->effectiveExpires(3600000));
  EXPECT_FALSE(factory.made->last.expired());  // the registration holds the ticket
  run_for(4000000);
  EXPECT_EQ(count("REGISTER"), 1u);  // no timer of its own
  reg().doReset();
  EXPECT_TRUE(factory.made->last.expired());
}

TEST_F(RegistrationDefault, DumpAndHistory) {
  make();
  reg().doRegisterWithServer();
  run();
  accept();
  tree dump(kivo::string_ref("Registration"));
  reg().doToLoggingXml(dump);
  EXPECT_EQ(attr(dump, "State"), "Registered");
  EXPECT_EQ(attr(dump, "PrevState"), "Registering");
  EXPECT_EQ(attr(dump, "StateChanged"), "not armed");
  EXPECT_EQ(attr(dump, "CodePhrase"), "200 OK");
  EXPECT_EQ(attr(dump, "Expires"), "300");
  EXPECT_EQ(attr(dump, "ActualExpires"), "300.000");
  EXPECT_EQ(attr(dump, "Hint"), "Foreground");
  EXPECT_EQ(attr(dump, "SeqNo"), "2");
  EXPECT_EQ(attr(dump, "RequestInProgress"), "No");
  EXPECT_EQ(attr(dump, "RetryCount"), "0");
  EXPECT_NE(dump.find("CurrentContact", "Uri"), nullptr);
  EXPECT_NE(dump.find("RegistrationState"), nullptr);
  const tree* history = dump.find("ExecutionHistory");
  ASSERT_NE(history, nullptr);
  ASSERT_GT(history->child_count(), 3);
  EXPECT_EQ(std::string(history->child(0).data.view()), "Sip::RegistrationDefault::constructorBody");
  // The ring keeps the newest 128.
  for (int i = 0; i < 200; ++i) reg().doCancelStateChanged();
  tree again(kivo::string_ref("Registration"));
  reg().doToLoggingXml(again);
  EXPECT_EQ(again["ExecutionHistory"].child_count(), 128);
  EXPECT_EQ(std::string(again["ExecutionHistory"].child(127).data.view()), "Sip::RegistrationDefault::doCancelStateChanged");
}

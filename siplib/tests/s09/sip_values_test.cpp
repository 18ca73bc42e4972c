// Capability headers, pass-through headers, the address writers, Reason,
// caller identities and the unauthorised codes.
#include "SipAddress.h"
#include "SipText.h"
#include "sip_context_support.h"

using namespace sip_context_test;

namespace {

std::string children(const tree& list) {
  std::string out;
  for (const auto& c : list.children) out += std::string(c->name.view()) + ",";
  return out;
}

class SipCapabilities : public SipContextFixture {};

}  // namespace

TEST_F(SipCapabilities, SupportedAndAllowLists) {
  settings->Optional.Cisco.EnableSessionPersistency = true;
  settings->Optional.Capabilities.set("sip.instance", "<urn:uuid:1>");
  make();
  struct row {
    const char* method;  // empty: a response
    const char* supported;
  };
  const row rows[] = {{"REGISTER", "replaces,path,X-cisco-callinfo,gruu,outbound,"},
                      {"SUBSCRIBE", "replaces,path,eventlist,gruu,outbound,"},
                      {"INVITE", "replaces,path,gruu,outbound,"},
                      {"", "replaces,path,gruu,outbound,"}};
  for (const row& r : rows) {
    tree m(kivo::string_ref(*r.method ? "Request" : "Response"));
    if (*r.method) m.attributes.set("method", r.method);
    shared->addSupportedList(m);
    EXPECT_EQ(children(m["Headers"]["Supported-List"]), r.supported) << r.method;
  }
  tree m(kivo::string_ref("Request"));
  shared->addAllowList(m);
  EXPECT_EQ(children(m["Headers"]["Allow-List"]), "ACK,BYE,CANCEL,INFO,INVITE,NOTIFY,OPTIONS,REFER,");
  shared->settings->Optional.Allow.Message = true;
  tree with(kivo::string_ref("Request"));
  shared->addAllowList(with);
  EXPECT_EQ(children(with["Headers"]["Allow-List"]), "ACK,BYE,CANCEL,INFO,INVITE,MESSAGE,NOTIFY,OPTIONS,REFER,");
}

TEST_F(SipCapabilities, ImsMessagingAdvertisesSmsOverIp) {
  struct row {
    int32_t variant;
    bool message;
    bool advertised;
  };
  const row rows[] = {{Sip::Settings::InteropVariant::IpMultimediaSubsystem, true, true},
                      {Sip::Settings::InteropVariant::IpMultimediaSubsystem, false, false},
                      {Sip::Settings::InteropVariant::Standard, true, false}};
  for (const row& r : rows) {
    settings.reset(new Sip::Settings);
    settings->Optional.InteropVariant = r.variant;
    settings->Optional.Allow.Message = r.message;
    if (shared) shared->releaseReference();
    make();
    EXPECT_EQ(shared->getSettings().Optional.Capabilities.has_value("g.3gpp.smsip", "TRUE") ||
                  shared->getSettings().Optional.Capabilities.find("g.3gpp.smsip") != nullptr,
              r.advertised);
  }
}

TEST_F(SipCapabilities, RouteSchemesAreNormalised) {
  settings->RouteSet.clear();
  struct row {
    const char* scheme;     // null: absent
    const char* transport;  // null: absent
    const char* expected;
  };
  const row rows[] = {{nullptr, "TLS", "sips"}, {nullptr, "udp", "sip"}, {nullptr, "", "sip"},
                      {nullptr, nullptr, "sip"}, {"sip", "tls", "sip"}, {"", "tls", "sips"}};
  for (const row& r : rows) {
    tree route(kivo::string_ref("Route"));
    tree& uri = route.add("Uri");
    if (r.scheme) uri.attributes.set("scheme", r.scheme);
    if (r.transport) uri.attributes.set("transport", r.transport);
    settings->RouteSet.push_back(route);
  }
  settings->RouteSet.push_back(tree(kivo::string_ref("Route")));  // no Uri at all
  make();
  const Sip::RouteList& routes = shared->getSettings().RouteSet;
  for (int32_t i = 0; i < int32_t(sizeof rows / sizeof rows[0]); ++i)
    EXPECT_EQ(attr(routes[i]["Uri"], "scheme"), rows[i].expected) << i;
  EXPECT_EQ(attr(routes.back()["Uri"], "scheme"), "sip");
  EXPECT_EQ(shared->getCurrentRouteSet().size(), routes.size());
}

TEST(SipPassThrough, HeadersAndMerge) {
  struct row {
    const char* name;
    bool passes;
  };
  const row rows[] = {{"X-Custom", true}, {"x-custom", true}, {"Alert-Info", true}, {"p-asserted-identity", true},
                      {"Subject", false}, {"X", false},       {"Xy", false},        {"Supported-List", true}};
  for (const row& r : rows) EXPECT_EQ(Sip::Shared::isPassThroughHeader(tree(kivo::string_ref(r.name))), r.passes) << r.name;
  tree headers(kivo::string_ref("Headers"));
  headers.add("Alert-Info", "old");
  headers.add("Subject", "s");
  headers.add("alert-info", "old2");
  tree a1(kivo::string_ref("Alert-Info"), kivo::string_ref("new1"));
  tree a2(kivo::string_ref("Alert-Info"), kivo::string_ref("new2"));
  tree subject(kivo::string_ref("Subject"), kivo::string_ref("dropped"));
  kivo::array<const tree*> supplied;
  supplied.push_back(&a1);
  supplied.push_back(&subject);
  supplied.push_back(&a2);
  Sip::Shared::mergePassThroughHeaders(headers, supplied);
  std::string out;
  for (const auto& c : headers.children) out += std::string(c->name.view()) + "=" + std::string(c->data.view()) + ",";
  EXPECT_EQ(out, "Subject=s,Alert-Info=new1,Alert-Info=new2,");
}

TEST(SipAddressWriters, UriNameAddressAndText) {
  Sip::Address a;
  a.user = kivo::stable_string(kivo::string_ref("bob"));
  a.host = kivo::stable_string(kivo::string_ref("example.com"));
  a.displayName = kivo::stable_string(kivo::string_ref("Bob"));
  a.uriParameters.push_back({kivo::stable_string(kivo::string_ref("transport")), kivo::stable_string(kivo::string_ref("tcp"))});
  tree header(kivo::string_ref("To"));
  a.writeNameAddr(header, "sips");
  EXPECT_EQ(attr(header, "display-name"), "Bob");
  EXPECT_EQ(attr(header["Uri"], "scheme"), "sips");
  EXPECT_EQ(Sip::text::indexOf(header["Uri"], "port"), -1);
  EXPECT_EQ(attr(header["Uri"]["Params"], "transport"), "tcp");
  a.scheme = kivo::stable_string(kivo::string_ref("tel"));
  EXPECT_EQ(std::string(a.toText("sip").view()), "tel:bob;transport=tcp");  // the writer's tel form
  Sip::Address back;
  back.assignFromNameAddr(header, "sip");
  EXPECT_EQ(std::string(back.scheme.view()), "sips");
  EXPECT_EQ(std::string(back.displayName.view()), "Bob");
  EXPECT_FALSE(back.isEmpty());
  EXPECT_TRUE(Sip::Address().isEmpty());
  // Of two same-named parameters the first wins.
  tree params(kivo::string_ref("Params"));
  params.attributes.append(kivo::stable_string(kivo::string_ref("x")), kivo::stable_string(kivo::string_ref("1")));
  params.attributes.append(kivo::stable_string(kivo::string_ref("x")), kivo::stable_string(kivo::string_ref("2")));
  Sip::Address::Parameters list;
  Sip::Address::assignParameters(params, list);
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(std::string(list[0].value.view()), "1");
}

TEST(SipReason, QuotingAndReplacement) {
  struct row {
    const char* text;
    const char* written;
  };
  const row rows[] = {{"\"Call completed\"", "\"Call completed\""}, {"'done'", "'done'"}, {"\"", "\"\"\""},
                      {"", "\"\""},                                 {"plain", "\"plain\""}};
  for (const row& r : rows) {
    tree m(kivo::string_ref("Request"));
    Sip::Reason reason{kivo::string("SIP"), kivo::string("200"), kivo::string(r.text)};
    reason.write(m);
    EXPECT_EQ(attr(m["Headers"]["Reason-List"]["Reason"]["Params"], "text"), r.written) << r.text;
  }
  tree m(kivo::string_ref("Request"));
  Sip::Reason{kivo::string("SIP"), kivo::string("200"), kivo::string("one")}.write(m);
  Sip::Reason{kivo::string("Q.850"), kivo::string("16"), kivo::string("two")}.write(m);
  ASSERT_EQ(m["Headers"]["Reason-List"].child_count(), 1);
  EXPECT_EQ(attr(m["Headers"]["Reason-List"]["Reason"], "protocol"), "Q.850");
  EXPECT_TRUE((Sip::Reason{kivo::string("sip"), kivo::string("200"), {}}.isSipCause200()));
  EXPECT_FALSE((Sip::Reason{kivo::string("SIPS"), kivo::string("200"), {}}.isSipProtocol()));
}

TEST(SipCallerIds, TextRoundTrip) {
  Sip::CallerIds ids;
  ids.assertedIdentity.user = kivo::stable_string(kivo::string_ref("pai"));
  ids.assertedIdentity.host = kivo::stable_string(kivo::string_ref("example.com"));
  const std::string text(ids.toText().view());
  EXPECT_NE(text.find("<AssertedIdentity"), std::string::npos);
  EXPECT_EQ(text.find("FromTo"), std::string::npos);
  Sip::CallerIds back;
  ASSERT_TRUE(back.parse(kivo::string_ref(text.c_str())));
  EXPECT_TRUE(back.assertedIdentity == ids.assertedIdentity);
  EXPECT_TRUE(back.fromTo.isEmpty());
  EXPECT_FALSE(back.parse("<Other/>"));
}

TEST_F(SipCapabilities, UnauthorizedAndBusyCodes) {
  settings->Optional.AdditionalResponseCodes.Unauthorized.push_back(kivo::string("488"));
  settings->Optional.AdditionalResponseCodes.CalledPartyBusy.push_back(kivo::string("480"));
  make();
  struct row {
    const char* code;
    bool unauthorized;
    bool busy;
  };
  const row rows[] = {{"401", true, false}, {"403", true, false}, {"407", true, false}, {"4010", false, false},
                      {"401 ", false, false}, {"488", true, false}, {"486", false, true}, {"600", false, true},
                      {"603", false, true},  {"480", false, true}, {"404", false, false}};
  for (const row& r : rows) {
    EXPECT_EQ(shared->isUnauthorizedCode(r.code), r.unauthorized) << r.code;
    EXPECT_EQ(shared->isCalledPartyBusyCode(r.code), r.busy) << r.code;
  }
}

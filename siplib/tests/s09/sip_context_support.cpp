#include "sip_context_support.h"

#include "kivo_net_sip_layer_message.h"

namespace sip_context_test {

std::string attr(const tree& node, const char* name) { return std::string(node.attributes[name].value.view()); }

std::string wire(const tree& message) {
  kivo::string out;
  kivo::network::sip::layer::message::write_message(out, message, nullptr);
  return std::string(out.view());
}

std::string header_line(const tree& message, const std::string& name) {
  const std::string text = wire(message);
  size_t at = text.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  at += 2;
  return text.substr(at, text.find("\r\n", at) - at);
}

tree route(const char* host, const char* port, const char* transport, bool outbound) {
  tree r(kivo::string_ref("Route"));
  if (outbound) r.attributes.set("role", "outbound-proxy");
  tree& uri = r.add("Uri");
  uri.attributes.set("host", host);
  uri.attributes.set("port", port);
  uri.attributes.set("transport", transport);
  uri.add("Params").attributes.set("lr", kivo::string_ref());
  return r;
}

SipContextFixture::SipContextFixture() {
  loop = new sip_channel_test::fake_dispatcher;
  loop->clock = &vt.time();
  route_ = kivo::shared_ptr<kivo::message::dispatcher>(loop);
  transport = kivo::make_shared<sip_transaction_test::fake_transport>(route_);
  settings.reset(new Sip::Settings);
  settings->UserName = "alice";
  settings->Domain = "example.com";
  settings->ProxyUserName = "alice";
  settings->ProxyPassword = "secret";
  settings->RouteSet.push_back(route("192.0.2.10", "5060"));
}

SipContextFixture::~SipContextFixture() {
  if (shared) shared->releaseReference();
}

void SipContextFixture::make() {
  shared = new Sip::Shared(nullptr, &registry,
                           kivo::shared_ptr<kivo::network::sip::layer::abstract_transport>(transport),
                           std::move(settings), "Test");
  shared->addReference();
}

namespace {
std::string first_word(const tree& m) {
  return m.name == kivo::string_ref("Request") ? attr(m, "method") : attr(m, "code");
}
}  // namespace

std::vector<const tree*> SipContextFixture::sent(const std::string& what) const {
  std::vector<const tree*> out;
  for (auto& s : transport->sent)
    if (what.empty() || first_word(*s.message) == what) out.push_back(s.message.get());
  return out;
}

const tree* SipContextFixture::last(const std::string& what) const {
  auto all = sent(what);
  return all.empty() ? nullptr : all.back();
}

void SipContextFixture::respond_to(const tree& request, const std::string& code, const std::string& phrase,
                                   const std::string& extra, const std::string& to_tag, bool run_loop,
                                   const std::string& body) {
  // The top Via as the transport would have completed it on the wire.
  tree sent_request(request);
  tree& via = sent_request["Headers"]["Via-List"]["Via"];
  via.attributes.set("protocol", "SIP");
  via.attributes.set("version", "2.0");
  via.attributes.set("transport", "UDP");
  if (attr(via, "host").empty()) via.attributes.set("host", "192.0.2.1");
  Owned r = kivo::network::sip::layer::message::create_response(kivo::string_ref(code.c_str()),
                                                               kivo::string_ref(phrase.c_str()), sent_request);
  tree& to = (*r)["Headers"]["To"];
  if (!to_tag.empty()) to["Params"].attributes.set("tag", kivo::string_ref(to_tag.c_str()));
  if (!body.empty()) (*r)["Body"].data = kivo::stable_string(kivo::string_ref(body.c_str()));
  std::string text = wire(*r);
  if (!extra.empty()) text.insert(text.find("\r\n") + 2, extra);
  Owned parsed = sip_transaction_test::parse(text, "udp", "192.0.2.10", "5060");
  ASSERT_TRUE(parsed) << text;
  transport->response_callback(std::move(parsed));
  if (run_loop) run();
}

void SipContextFixture::respond(const std::string& method, const std::string& code, const std::string& phrase,
                                const std::string& extra, const std::string& to_tag, bool run_loop,
                                const std::string& body) {
  const tree* request = last(method);
  ASSERT_NE(request, nullptr) << method;
  respond_to(*request, code, phrase, extra, to_tag, run_loop, body);
}

void SipContextFixture::receive(const std::string& text, const std::string& body, const char* over) {
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  Owned parsed = sip_transaction_test::parse(text + length + body, over, "192.0.2.20", "5060");
  ASSERT_TRUE(parsed) << text;
  transport->request_callback(std::move(parsed));
  run();
}

Sip::Shared::ResponseCallback SipContextFixture::record_response() {
  return [this](Owned request, Owned response) {
    results.push_back(result{std::move(request), std::move(response), {}});
  };
}

Sip::Shared::ErrorCallback SipContextFixture::record_error() {
  return [this](kivo::shared_ptr<const kivo::error_stack> e) { results.push_back(result{{}, {}, e}); };
}

kivo::auto_ptr<Sip::Shared::ClientRequestId> SipContextFixture::send_message(const char* to_host, const char* body) {
  Owned request = shared->newRequest("MESSAGE");
  std::string uri = std::string("sip:bob@") + to_host;
  request->attributes.set("uri", kivo::string_ref(uri.c_str()));
  request->attributes.set("host", to_host);
  request->attributes.set("port", "5060");
  request->attributes.set("transport", "udp");
  tree& h = (*request)["Headers"];
  h["To"]["Uri"].attributes.set("scheme", "sip");
  h["To"]["Uri"].attributes.set("user", "bob");
  h["To"]["Uri"].attributes.set("host", to_host);
  h["Call-ID"].data = kivo::stable_string(kivo::string_ref(shared->newCallId()));
  h["Content-Type"].attributes.set("type", "text/plain");
  (*request)["Body"].data = kivo::stable_string(kivo::string_ref(body));
  Sip::RouteList routes;  // straight to the host
  return shared->writeClientRequest(routes, std::move(request), [this] { return cseq++; }, record_response(),
                                    record_error());
}

}  // namespace sip_context_test

#include "sip_registration_support.h"

#include <set>

#include "kivo_net_sip_layer_message.h"
#include "kivo_time_uptime.h"

namespace sip_registration_test {

std::string echoed_contact(const tree& request, const std::string& expires) {
  tree contact(request["Headers"]["Contact-List"]["Contact"]);
  if (!expires.empty()) contact["Params"].attributes.set("expires", kivo::string_ref(expires.c_str()));
  tree message(kivo::string_ref("Response"));
  message.attributes.set("version", "SIP/2.0");
  message.attributes.set("code", "200");
  message.attributes.set("phrase", "OK");
  message["Headers"]["Contact-List"].add(contact);
  return header_line(message, "Contact") + "\r\n";
}

tree route(const char* host, const char* port, const char* transport) {
  tree r(kivo::string_ref("Route"));
  r.attributes.set("role", "outbound-proxy");
  tree& uri = r.add("Uri");
  uri.attributes.set("host", host);
  uri.attributes.set("port", port);
  uri.attributes.set("transport", transport);
  uri.add("Params").attributes.set("lr", kivo::string_ref());
  return r;
}

void PreSendTransport::do_send(kivo::auto_ptr<tree> message) {
  kivo::auto_ptr<tree> copy(new tree(*message));
  // The channel completes our Contact with its own address.
  if (tree* contact = (*copy)["Headers"].find("Contact-List", "Contact")) {
    tree& uri = (*contact)["Uri"];
    for (const char* a : {"scheme", "host", "port"})
      if (uri.attributes.find_index(a) == uri.attributes.size())
        uri.attributes.set(a, kivo::string_ref(a[0] == 's' ? "sip" : a[0] == 'h' ? local_host : local_port));
  }
  if (pre_send_callback) pre_send_callback(*copy);
  sent.push_back(sip_transaction_test::fake_transport::sent_message{kivo::time::uptime_ms(), std::move(copy)});
}

kivo::shared_ptr<Sip::RefreshScheduler::Ticket> RecordingScheduler::schedule(uint32_t ms) {
  asked.push_back(ms);
  auto ticket = kivo::make_shared<Ticket>();
  last = ticket;
  return ticket;
}

kivo::auto_ptr<Sip::RefreshScheduler> RecordingSchedulerFactory::create(Sip::RegistrationHandle&) {
  made = new RecordingScheduler;
  return kivo::auto_ptr<Sip::RefreshScheduler>(made);
}

RegistrationFixture::RegistrationFixture() {
  loop = new sip_channel_test::fake_dispatcher;
  loop->clock = &vt.time();
  route_ = kivo::shared_ptr<kivo::message::dispatcher>(loop);
  transport = kivo::make_shared<PreSendTransport>(route_);
  settings.reset(new Sip::Settings);
  settings->UserName = "alice";
  settings->Domain = "example.com";
  settings->ProxyUserName = "alice";
  settings->ProxyPassword = "secret";
  settings->RouteSet.push_back(route("192.0.2.10", "5060"));
}

RegistrationFixture::~RegistrationFixture() {
  handle.reset();
  if (shared) shared->releaseReference();
}

void RegistrationFixture::make_context() {
  shared = new Sip::Shared(nullptr, &registry,
                           kivo::shared_ptr<kivo::network::sip::layer::abstract_transport>(transport),
                           std::move(settings), "Test");
  shared->addReference();
}

void RegistrationFixture::make(Sip::RefreshSchedulerFactory* factory) {
  make_context();
  Sip::IRegistration::create(*shared, handle, factory);
}

std::vector<const tree*> RegistrationFixture::sent(const std::string& method) const {
  // Each request once: retransmissions carry the branch of their first sending.
  std::vector<const tree*> out;
  std::set<std::string> branches;
  for (auto& s : transport->sent) {
    if (s.message->name != kivo::string_ref("Request") || attr(*s.message, "method") != method) continue;
    if (branches.insert(attr((*s.message)["Headers"]["Via-List"]["Via"]["Params"], "branch")).second)
      out.push_back(s.message.get());
  }
  return out;
}

const tree* RegistrationFixture::last(const std::string& method) const {
  auto all = sent(method);
  return all.empty() ? nullptr : all.back();
}

void RegistrationFixture::respond_to(const tree& request, const std::string& code, const std::string& phrase,
                                     const std::string& extra) {
  tree sent_request(request);
  tree& via = sent_request["Headers"]["Via-List"]["Via"];
  via.attributes.set("protocol", "SIP");
  via.attributes.set("version", "2.0");
  via.attributes.set("transport", "UDP");
  if (attr(via, "host").empty()) via.attributes.set("host", "192.0.2.1");
  Owned r = kivo::network::sip::layer::message::create_response(kivo::string_ref(code.c_str()),
                                                               kivo::string_ref(phrase.c_str()), sent_request);
  (*r)["Headers"]["To"]["Params"].attributes.set("tag", "registrar");
  std::string text = wire(*r);
  if (!extra.empty()) text.insert(text.find("\r\n") + 2, extra);
  Owned parsed = sip_transaction_test::parse(text, "udp", "192.0.2.10", "5060");
  ASSERT_TRUE(parsed) << text;
  transport->response_callback(std::move(parsed));
  run();
}

void RegistrationFixture::respond(const std::string& code, const std::string& phrase, const std::string& extra) {
  const tree* request = last("REGISTER");
  ASSERT_NE(request, nullptr);
  respond_to(*request, code, phrase, extra);
}

void RegistrationFixture::accept(const std::string& expires) {
  const tree* request = last("REGISTER");
  ASSERT_NE(request, nullptr);
  respond_to(*request, "200", "OK", echoed_contact(*request, expires));
}

void RegistrationFixture::fail_transport(const char* host, const char* port, const char* transport_name, int32_t code,
                                         const kivo::error_domain& domain) {
  auto info = kivo::auto_ptr<kivo::network::sip::layer::error_info>(new kivo::network::sip::layer::error_info);
  kivo::network::sip::layer::identical_destination d;
  d.host = host;
  d.port = port;
  kivo::network::sip::layer::add_destination(*info, d);
  info->transport = transport_name;
  info->errors.push(code, domain, KIVO_HERE);
  transport->error_callback(std::move(info));
  run();
}

void RegistrationFixture::arm() {
  reg().doNotifyStateChanged(kivo::make_fun_message(KIVO_HERE, [this] { ++notifications; }));
}

}  // namespace sip_registration_test

// link: siplib ref::osip2 OpenSSL::Crypto
// One registration cycle: REGISTER, a 401 with a digest challenge, the
// REGISTER with credentials, and a 200 listing 20 Contacts of which one is
// ours. Ours: the default registration over the real context and
// transaction layer (request building, digest, answer parsing, binding
// choice, refresh scheduling) with a transport that keeps what it is given.
// Reference: libosip2 building both REGISTERs and parsing both answers
// (osip_message_parse, osip_message_get_contact over the 20 Contacts) with
// OpenSSL MD5 for the digest. "parse" runs our parser alone over the same two
// answers, so its share of the cycle can be read off.
#include <openssl/evp.h>
#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "Sip_Registration.h"
#include "Sip_Shared.h"
#include "bench_report.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_net_sip_layer_transaction.h"
#include "sip_bench_support.h"

namespace msg = kivo::network::sip::layer::message;
using kivo::xml::tree;

namespace {

const char kChallenge[] =
    "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"5c9f1a0e3b7d4c21a8e6f0b2d4c6e8a0\", algorithm=MD5\r\n";

std::string contacts(const std::string& ours) {
  std::string s;
  for (int i = 0; i < 20; ++i) {
    if (i == 13)
      s += "Contact: " + ours + ";expires=300\r\n";
    else
      s += "Contact: <sip:alice@198.51.100." + std::to_string(i) + ":5060;rinstance=" + std::to_string(10000000 + i) +
           ">;expires=" + std::to_string(60 + i) + "\r\n";
  }
  return s;
}

std::string answer_text(const tree& request, const char* status, const std::string& extra) {
  tree copy(request);
  tree& via = copy["Headers"]["Via-List"]["Via"];
  via.attributes.set("protocol", "SIP");
  via.attributes.set("version", "2.0");
  via.attributes.set("transport", "UDP");
  via.attributes.set("host", "192.0.2.1");
  kivo::auto_ptr<tree> r = msg::create_response(std::strncmp(status, "401", 3) == 0 ? "401" : "200",
                                                std::strncmp(status, "401", 3) == 0 ? "Unauthorized" : "OK", copy);
  (*r)["Headers"]["To"]["Params"].attributes.set("tag", "registrar");
  kivo::string wire;
  msg::write_message(wire, *r, nullptr);
  std::string text(wire.view());
  text.insert(text.find("\r\n") + 2, extra);
  return text;
}

kivo::auto_ptr<tree> parse(const std::string& text) {
  msg::received_queue queue;
  msg::parser p(msg::framing::datagram);
  p.feed(queue, kivo::string_ref(text.data(), int32_t(text.size())));
  kivo::auto_ptr<msg::received_message> m = queue.pop();
  if (!m || !m->tree) return {};
  kivo::auto_ptr<tree> t = std::move(m->tree);
  t->attributes.set("transport", "udp");
  t->attributes.set("host", "192.0.2.10");
  t->attributes.set("port", "5060");
  return t;
}

struct account {
  account() {
    route = kivo::shared_ptr<kivo::message::dispatcher>(loop);
    transport = kivo::make_shared<sip_bench::null_transport>(route);
    kivo::auto_ptr<Sip::Settings> s(new Sip::Settings);
    s->UserName = "alice";
    s->Domain = "example.com";
    s->ProxyUserName = "alice";
    s->ProxyPassword = "correct horse battery staple";
    s->Optional.PreferredContact.Host = "192.0.2.1";
    s->Optional.PreferredContact.Port = "5062";
    tree r(kivo::string_ref("Route"));
    r["Uri"].attributes.set("host", "192.0.2.10");
    r["Uri"].attributes.set("port", "5060");
    r["Uri"].attributes.set("transport", "udp");
    s->RouteSet.push_back(r);
    shared = new Sip::Shared(nullptr, &registry, kivo::shared_ptr<kivo::network::sip::layer::abstract_transport>(transport),
                             std::move(s), "Bench");
    shared->addReference();
    Sip::IRegistration::create(*shared, handle);
  }
  ~account() {
    handle.reset();
    shared->releaseReference();
  }
  // Delivers the answer to the last request and runs the loop. The answer
  // is the request's own Via, From, Call-ID and CSeq in a fixed text, as a
  // registrar would copy them.
  void answer(const char* status_line, const std::string& extra) {
    const tree& q = *transport->sent.back();
    const tree& h = q["Headers"];
    std::string& text = answer_buffer;  // reused: no allocation per answer
    text = status_line;
    text += "Via: SIP/2.0/UDP 192.0.2.1:5062;branch=";
    text += h["Via-List"]["Via"]["Params"].attributes["branch"].value.view();
    text += "\r\nFrom: <sip:alice@example.com>;tag=";
    text += h["From"]["Params"].attributes["tag"].value.view();
    text += "\r\nTo: <sip:alice@example.com>;tag=registrar\r\nCall-ID: ";
    text += h["Call-ID"].data.view();
    text += "\r\nCSeq: ";
    text += h["CSeq"].data.view();
    text += " REGISTER\r\n";
    text += extra;
    text += "Content-Length: 0\r\n\r\n";
    transport->response_callback(parse(text));
    loop->run();
  }
  std::string answer_buffer;
  sip_bench::bench_dispatcher* loop = new sip_bench::bench_dispatcher;
  kivo::shared_ptr<kivo::message::dispatcher> route;
  kivo::shared_ptr<sip_bench::null_transport> transport;
  kivo::network::sip::layer::peer_registry registry;
  Sip::Shared* shared = nullptr;
  Sip::RegistrationHandle handle;
};

// Runs the timers due by now in a real loop: the transactions of the cycle
// end (as their last timer would end them), and the refresh the 200
// scheduled sends the next cycle's REGISTER.
void run_timers(account& a) {
  std::deque<sip_bench::bench_dispatcher::entry> due = std::move(a.loop->parked);
  a.loop->parked.clear();
  for (auto& e : due)
    if (e.m) e.m->handle();
  a.loop->run();
}

void ours(benchmark::State& state) {
  account a;
  // The Contact lines depend only on our rinstance, as the reference's
  // answer texts are made once.
  std::string rinstance, ok_lines;
  for (auto _ : state) {
    if (a.handle.registration->doRealState() != Sip::IRegistration::Registering)
      a.handle.registration->doRegisterWithServer();
    a.loop->run();
    a.answer("SIP/2.0 401 Unauthorized\r\n", kChallenge);
    const std::string_view r = a.handle.registration->doRegistrationState().Rinstance.view();
    if (ok_lines.empty() || r != rinstance) {
      rinstance = r;
      ok_lines = contacts("<sip:alice@192.0.2.1:5062;rinstance=" + rinstance + ">") + "Expires: 300\r\n";
    }
    a.answer("SIP/2.0 200 OK\r\n", ok_lines);
    if (a.handle.registration->doRealState() != Sip::IRegistration::Registered) state.SkipWithError("not registered");
    a.transport->sent.clear();
    run_timers(a);
  }
}

void ours_parse(benchmark::State& state) {
  account a;
  a.handle.registration->doRegisterWithServer();
  a.loop->run();
  const std::string challenge = answer_text(*a.transport->sent.back(), "401", kChallenge);
  const std::string ok = answer_text(*a.transport->sent.back(), "200", contacts("<sip:alice@192.0.2.1:5062;rinstance=AB>"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse(challenge));
    benchmark::DoNotOptimize(parse(ok));
  }
}

std::string md5_hex(EVP_MD_CTX* ctx, const std::string& in) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  EVP_DigestFinal_ex(ctx, d, &n);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

std::string osip_register(int cseq, const char* authorization) {
  osip_message_t* m = nullptr;
  osip_message_init(&m);
  osip_message_set_method(m, osip_strdup("REGISTER"));
  osip_message_set_version(m, osip_strdup("SIP/2.0"));
  osip_uri_t* uri = nullptr;
  osip_uri_init(&uri);
  osip_uri_parse(uri, "sip:example.com");
  osip_message_set_uri(m, uri);
  osip_message_set_via(m, "SIP/2.0/UDP 192.0.2.1:5062;branch=z9hG4bK74bf9;rport");
  osip_message_set_from(m, "<sip:alice@example.com>;tag=9fxced76sl");
  osip_message_set_to(m, "<sip:alice@example.com>");
  osip_message_set_call_id(m, "3848276298220188511@192.0.2.1");
  osip_message_set_cseq(m, (std::to_string(cseq) + " REGISTER").c_str());
  osip_message_set_contact(m, "<sip:alice@192.0.2.1:5062;rinstance=0A1B2C3D>;expires=300");
  osip_message_set_max_forwards(m, "70");
  osip_message_set_expires(m, "300");
  if (authorization) osip_message_set_authorization(m, authorization);
  char* out = nullptr;
  size_t len = 0;
  osip_message_to_str(m, &out, &len);
  std::string text(out, len);
  osip_free(out);
  osip_message_free(m);
  return text;
}

void reference(benchmark::State& state) {
  account a;  // only to make the same two answer texts
  a.handle.registration->doRegisterWithServer();
  a.loop->run();
  const std::string challenge = answer_text(*a.transport->sent.back(), "401", kChallenge);
  const std::string ok =
      answer_text(*a.transport->sent.back(), "200", contacts("<sip:alice@192.0.2.1:5062;rinstance=0A1B2C3D>"));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  char authorization[512];
  for (auto _ : state) {
    benchmark::DoNotOptimize(osip_register(1, nullptr));
    osip_message_t* r = nullptr;
    osip_message_init(&r);
    osip_message_parse(r, challenge.c_str(), challenge.size());
    osip_www_authenticate_t* w = nullptr;
    osip_message_get_www_authenticate(r, 0, &w);
    std::string realm = w ? osip_www_authenticate_get_realm(w) : "", nonce = w ? osip_www_authenticate_get_nonce(w) : "";
    auto unquote = [](std::string s) { return s.size() >= 2 ? s.substr(1, s.size() - 2) : s; };
    realm = unquote(realm);
    nonce = unquote(nonce);
    const std::string ha1 = md5_hex(ctx, "alice:" + realm + ":correct horse battery staple");
    const std::string ha2 = md5_hex(ctx, "REGISTER:sip:example.com");
    const std::string response = md5_hex(ctx, ha1 + ":" + nonce + ":" + ha2);
    std::snprintf(authorization, sizeof authorization,
                  "Digest username=\"alice\", realm=\"%s\", nonce=\"%s\", uri=\"sip:example.com\", response=\"%s\", "
                  "algorithm=MD5",
                  realm.c_str(), nonce.c_str(), response.c_str());
    osip_message_free(r);
    benchmark::DoNotOptimize(osip_register(2, authorization));
    osip_message_t* o = nullptr;
    osip_message_init(&o);
    osip_message_parse(o, ok.c_str(), ok.size());
    int found = -1;
    for (int i = 0; i < 20; ++i) {
      osip_contact_t* c = nullptr;
      if (osip_message_get_contact(o, i, &c) < 0 || !c || !c->url) break;
      osip_uri_param_t* p = nullptr;
      if (osip_uri_uparam_get_byname(c->url, const_cast<char*>("rinstance"), &p) == 0 && p && p->gvalue &&
          std::strcmp(p->gvalue, "0A1B2C3D") == 0)
        found = i;
    }
    benchmark::DoNotOptimize(found);
    osip_message_free(o);
  }
  EVP_MD_CTX_free(ctx);
}

}  // namespace

BENCHMARK(ours)->Name("register_cycle/ours");
BENCHMARK(reference)->Name("register_cycle/osip_openssl");
BENCHMARK(ours_parse)->Name("register_cycle_parse_only/ours");

int main(int argc, char** argv) {
  parser_init();
  return bench::run_main(argc, argv);
}

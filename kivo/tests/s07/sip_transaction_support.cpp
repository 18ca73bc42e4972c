#include "sip_transaction_support.h"

#include "kivo_time_uptime.h"

namespace sip_transaction_test {

fake_transport::fake_transport(kivo::shared_ptr<kivo::message::dispatcher> r)
    : layer::abstract_transport(layer::abstract_transport::settings{}, "test"), route(r) {}

void fake_transport::do_send(kivo::auto_ptr<tree> message) {
  sent.push_back(sent_message{kivo::time::uptime_ms(), static_cast<kivo::auto_ptr<tree>&&>(message)});
}

namespace {
class cancel_flag {
 public:
  explicit cancel_flag(std::shared_ptr<bool> f) : flag_(f) {}
  ~cancel_flag() { *flag_ = true; }

 private:
  std::shared_ptr<bool> flag_;
};
}  // namespace

kivo::handle2 fake_naptr::query_naptr(kivo::string_ref name,
                                      kivo::callback<void(kivo::auto_ptr<kivo::array<layer::naptr_record>>)> done) {
  if (refuse) return {};
  auto flag = std::make_shared<bool>(false);
  queries.push_back(query{std::string(name.view()), done, flag});
  return kivo::handle2(kivo::make_shared<cancel_flag>(flag));
}

void fake_naptr::answer(sip_channel_test::fake_dispatcher& loop, kivo::shared_ptr<kivo::message::dispatcher> route,
                        std::vector<layer::naptr_record> records) {
  for (query& q : queries) {
    if (!q.done) continue;
    auto list = kivo::auto_ptr<kivo::array<layer::naptr_record>>(new kivo::array<layer::naptr_record>);
    for (auto& r : records) list->push_back(r);
    auto cancelled = q.cancelled;
    kivo::auto_ptr<kivo::message> m = kivo::make_fun_message(
        KIVO_HERE, [cb = q.done, cancelled, l = static_cast<decltype(list)&&>(list)]() mutable {
          if (!*cancelled) cb(static_cast<decltype(l)&&>(l));
        });
    q.done = {};
    kivo::message::source s(route);
    s.post_as(&loop, static_cast<kivo::auto_ptr<kivo::message>&&>(m), 0, kivo::mode_immediate, nullptr);
    return;
  }
}

layer::naptr_record naptr(const char* protocol, std::vector<const char*> services, const char* replacement,
                          const char* regexp) {
  layer::naptr_record r;
  r.protocol = protocol;
  for (const char* s : services) r.resolution_services.push_back(kivo::string(s));
  r.replacement = replacement;
  r.regexp = regexp;
  return r;
}

std::string request_text(const std::string& method, const std::string& branch, const std::string& extra, int cseq,
                         const std::string& uri) {
  return method + " " + uri + " SIP/2.0\r\n" + "Via: SIP/2.0/UDP pc33.example.org:5060" + (branch.empty() ? "" : ";branch=" + branch) +
         "\r\n"
         "Max-Forwards: 70\r\n"
         "To: Bob <sip:bob@example.com>\r\n"
         "From: Alice <sip:alice@example.org>;tag=1928301774\r\n"
         "Call-ID: a84b4c76e66710@pc33.example.org\r\n"
         "CSeq: " +
         std::to_string(cseq) + " " + method + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

std::string response_text(const std::string& code, const std::string& phrase, const tree& request,
                          const std::string& to_tag) {
  const tree& h = request["Headers"];
  std::string cseq = std::string(h["CSeq"].data.view()) + " " + attr(h["CSeq"], "method");
  return "SIP/2.0 " + code + " " + phrase + "\r\n" + "Via: SIP/2.0/UDP pc33.example.org:5060;branch=" +
         branch(request) + "\r\n" + "To: Bob <sip:bob@example.com>" + (to_tag.empty() ? "" : ";tag=" + to_tag) +
         "\r\n"
         "From: Alice <sip:alice@example.org>;tag=1928301774\r\n"
         "Call-ID: a84b4c76e66710@pc33.example.org\r\n"
         "CSeq: " +
         cseq + "\r\nContent-Length: 0\r\n\r\n";
}

kivo::auto_ptr<tree> parse(const std::string& text, const char* transport, const char* host, const char* port) {
  kivo::auto_ptr<tree> t = sip_channel_test::parse_sip(text);
  EXPECT_TRUE(t) << text;
  if (!t) return t;
  t->attributes.set("transport", transport);
  t->attributes.set("host", host);
  t->attributes.set("port", port);
  return t;
}

std::string branch(const tree& message) { return attr(message["Headers"]["Via-List"]["Via"]["Params"], "branch"); }

SipTransactionFixture::SipTransactionFixture() {
  loop = new sip_channel_test::fake_dispatcher;
  loop->clock = &vt.time();
  route = kivo::shared_ptr<kivo::message::dispatcher>(loop);
  transport = kivo::make_shared<fake_transport>(route);
  start = kivo::time::uptime_ms();
}

SipTransactionFixture::~SipTransactionFixture() { t.reset(); }

void SipTransactionFixture::make() {
  t = std::make_unique<layer::transaction>(kivo::shared_ptr<layer::abstract_transport>(transport), &dns, "Test");
  auto record = [this](std::vector<report>& into) {
    return [this, &into](unsigned long id, kivo::auto_ptr<tree> m) {
      into.push_back(report{now(), id, static_cast<kivo::auto_ptr<tree>&&>(m), {}});
    };
  };
  auto record_error = [this](std::vector<report>& into) {
    return [this, &into](unsigned long id, kivo::shared_ptr<const kivo::error_stack> e) {
      into.push_back(report{now(), id, {}, e});
    };
  };
  t->request_callback = record(requests);
  t->request_error_callback = record_error(request_errors);
  t->response_callback = record(responses);
  t->response_error_callback = record_error(response_errors);
  t->outgoing_hook = [this](tree&) { ++hooked; };
  t->transport_error_callback = [this](kivo::auto_ptr<layer::error_info> e) {
    transport_errors.push_back(static_cast<kivo::auto_ptr<layer::error_info>&&>(e));
  };
}

int64_t SipTransactionFixture::now() const { return kivo::time::uptime_ms() - start; }

namespace {
std::string first_word(const tree& m) {
  return m.name == kivo::string_ref("Request") ? attr(m, "method") : attr(m, "code");
}
}  // namespace

std::vector<int64_t> SipTransactionFixture::sent_times(const std::string& what) const {
  std::vector<int64_t> out;
  for (auto& s : transport->sent)
    if (first_word(*s.message) == what) out.push_back(s.at - start);
  return out;
}

const tree* SipTransactionFixture::last_sent(const std::string& what) const {
  for (auto it = transport->sent.rbegin(); it != transport->sent.rend(); ++it)
    if (first_word(*it->message) == what) return it->message.get();
  return nullptr;
}

}  // namespace sip_transaction_test

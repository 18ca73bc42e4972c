#include "xmpp_services_support.h"

#include "kivo_str.h"
#include "kivo_xml_parser.h"
#include "platform/message_window.h"

using kivo::string_ref;

namespace xmpp_test {

std::string prosodyConfig(const std::string& dir, uint16_t port, const std::string& modules, const std::string& extra) {
  return "pidfile = \"" + dir + "/prosody.pid\"\n"
         "data_path = \"" + dir + "\"\n"
         "log = { { levels = { min = \"debug\" }, to = \"file\", filename = \"" + dir + "/prosody.log\" } }\n"
         "daemonize = false\nrun_as_root = true\n"
         "c2s_ports = { " + std::to_string(port) + " }\n"
         "s2s_ports = { }\nhttp_ports = { }\nhttps_ports = { }\ncomponent_ports = { }\n"
         "c2s_direct_tls_ports = { }\nlegacy_ssl_ports = { }\n"
         "interfaces = { \"127.0.0.1\" }\n"
         "modules_enabled = { " + modules + " }\n"
         "modules_disabled = { \"s2s\"; \"offline\"; \"c2s_limits\"; \"posix\" }\n"
         "authentication = \"internal_plain\"\n" + extra + "\nVirtualHost \"127.0.0.1\"\n";
}

std::string text(const tree& t) { return std::string(tree::to_string(t).view()); }
std::string attr(const tree& t, const char* name) { return std::string(t.attributes[name].value.view()); }

Xmpp::PresenceStore::Path path(std::initializer_list<const char*> parts) {
  Xmpp::PresenceStore::Path p;
  for (const char* s : parts) p.push_back(kivo::string(s));
  return p;
}

FakePresence::FakePresence() {}

void FakePresence::processDocument(string_ref key, string_ref mediaType, kivo::auto_ptr<tree> document) {
  documents.push_back({std::string(key.view()), std::string(mediaType.view()), document && keepTexts ? text(*document) : ""});
  if (mediaType == string_ref("application/resource-lists+xml")) {
    if (document) lists[std::string(key.view())] = *document;
    else lists.erase(std::string(key.view()));
  }
}

void FakePresence::storeEntityPresence(string_ref key, kivo::auto_ptr<kivo::pidf::presence> document) {
  documents.push_back({std::string(key.view()), "application/pidf+xml", std::string(document->entity.view())});
  entities[std::string(document->entity.view())].reset(document.release());
}

int32_t FakePresence::basicStatus(string_ref tupleId) const {
  auto it = tuples.find(std::string(tupleId.view()));
  return it != tuples.end() ? it->second : 1;
}

void FakePresence::setTupleStatus(string_ref tupleId, int32_t status, string_ref) {
  tuples[std::string(tupleId.view())] = status;
  // Several changes before the loop runs are told once.
  changed.reset();
  changed.set(kivo::make_fun_message(KIVO_HERE, [this] { raiseMyPresenceChanged(); }));
  changed.post();
}

tree* FakePresence::find(const Path& p) {
  if (p.size() == 0) return nullptr;
  auto it = lists.find(std::string(p[0].view()));
  if (it == lists.end()) return nullptr;
  tree* at = &it->second;
  for (int32_t i = 1; i < p.size(); ++i) {
    tree* next = nullptr;
    for (auto& c : at->children) {
      const char* key = c->name == string_ref("list") ? "name" : "uri";
      if (c->attributes[key].value == string_ref(p[i])) next = c.get();
    }
    if (!next) return nullptr;
    at = next;
  }
  return at;
}

bool FakePresence::listEntry(const Path& p, ListEntry& out) const {
  tree* t = const_cast<FakePresence*>(this)->find(p);
  if (!t || (t->name != string_ref("list") && t->name != string_ref("entry"))) return false;
  out.kind = t->name == string_ref("list") ? ListEntry::List : ListEntry::Entry;
  out.id = kivo::string(t->attributes[out.kind == ListEntry::List ? "name" : "uri"].value);
  const tree* d = t->find("display-name");
  out.displayName = d ? kivo::string(d->data) : out.id;
  return true;
}

bool FakePresence::findWatcher(string_ref, string_ref uri, Watcher& out) const {
  for (const auto& w : watchers)
    if (kivo::str::equal_ignoring_case(w.uri, uri)) {
      out = w;
      return true;
    }
  return false;
}

void FakePresence::currentActivities(kivo::array<int32_t>& out) const {
  for (int32_t a : activities) out.push_back(a);
}

size_t FakePresence::count(const std::string& type) const {
  size_t n = 0;
  for (const auto& d : documents) n += d.type == type;
  return n;
}

const FakePresence::Document* FakePresence::last(const std::string& type) const {
  for (size_t i = documents.size(); i-- > 0;)
    if (documents[i].type == type) return &documents[i];
  return nullptr;
}

Xmpp::Settings accountSettings() {
  Xmpp::Settings s;
  s.accountId = "acc";
  s.userName = "chris";
  s.domain = "example.com";
  s.password = "secret";
  return s;
}

Account::Account() : shared(new Xmpp::Shared(t.comm, accountSettings(), "test")) {
  shared->setSentStanzaTapForTest(kivo::callback<void(const tree&)>([this](const tree& s) {
    out.push_back(std::make_unique<tree>(s));
  }));
}

Account::~Account() { shared.reset(); }

void Account::pump() {
  while (platform::pump_pending() > 0) {
  }
}

void advanceInSteps(platform::scoped_virtual_time& vt, int64_t ms, const std::function<void()>& settle) {
  for (int64_t done = 0; done < ms;) {
    const int64_t step = std::min<int64_t>(ms - done, 100);
    vt.time().advance_ms(step);
    done += step;
    // The pool's timers post from their own thread.
    for (int i = 0; i < 3; ++i) {
      platform::pump_run_for(1);
      settle();
    }
  }
}

void Account::advance(int64_t ms) {
  advanceInSteps(vt, ms, [this] { pump(); });
}

void Account::loginWithoutRoster() {
  shared->setPresence(&presence);
  shared->contacts().setPresence(&presence);
  shared->enterRegisteredForTest(Jid);
  pump();
}

void Account::login(const std::string& rosterItems) {
  loginWithoutRoster();
  const tree* get = lastSent("iq");
  ASSERT_NE(get, nullptr);
  receive("<iq type='result' id='" + attr(*get, "id") + "'><query xmlns='jabber:iq:roster'>" + rosterItems +
          "</query></iq>");
}

void feedAsServer(Xmpp::Shared& shared, bool& headerFed, const std::string& xml) {
  std::string bytes;
  if (!headerFed) {
    bytes = "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' id='s' "
            "from='example.com' version='1.0'>";
    headerFed = true;
  }
  bytes += xml;
  shared.stream().feed(string_ref(bytes.data(), int32_t(bytes.size())));
}

void Account::receive(const std::string& xml) {
  feedAsServer(*shared, headerFed, xml);
  pump();
}

std::vector<const tree*> Account::sent(const std::string& name) const {
  std::vector<const tree*> found;
  for (const auto& s : out)
    if (s->name == string_ref(name.c_str())) found.push_back(s.get());
  return found;
}

const tree* Account::lastSent(const std::string& name) const {
  auto all = sent(name);
  return all.empty() ? nullptr : all.back();
}

std::string Account::sentText(size_t from) const {
  std::string s;
  for (size_t i = from; i < out.size(); ++i) s += text(*out[i]) + "\n";
  return s;
}

}  // namespace xmpp_test

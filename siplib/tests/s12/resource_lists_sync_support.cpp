#include "resource_lists_sync_support.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "test_peers.h"

#include "ResourceLists_Storage_Rcs.h"
#include "kivo_net_http_request.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "kivo_xml_parser.h"

namespace rl_test {

const char* slotName(int32_t slot) {
  static const char* const names[] = {"rl", "pr", "rls"};
  return slot >= 0 && slot < 3 ? names[slot] : "?";
}

std::string Sent::text() const {
  const XcapRequest& r = request;
  std::string out(XcapRequest::kindName(r.kind).view());
  out += " ";
  out += slotName(slot);
  if (r.kind == XcapRequest::Get && r.nodeSelector.empty()) return out;
  out += " " + std::string(r.nodeSelector.view());
  if (r.kind == XcapRequest::Put) out += " " + std::string(r.contentType.view());
  if (!r.query.empty()) out += " " + std::string(r.query.view());
  if (r.kind == XcapRequest::Put) out += "\n" + std::string(r.body.view());
  return out;
}

void ScriptedXcap::send(XcapStorage& storage, const XcapRequest& request) {
  const std::string url(storage.url().view());
  int32_t slot = -1;
  if (url.find("/resource-lists/") != std::string::npos) slot = 0;
  if (url.find("/pres-rules/") != std::string::npos) slot = 1;
  if (url.find("/rls-services/") != std::string::npos) slot = 2;
  sent.push_back(Sent{slot, request});
}

std::vector<std::string> ScriptedXcap::take(int32_t slot) {
  std::vector<std::string> out;
  for (; taken < sent.size(); ++taken)
    if (slot < 0 || sent[taken].slot == slot) out.push_back(sent[taken].text());
  return out;
}

namespace {

kivo::auto_ptr<ResourceLists::Storage::XcapSettings> xcap(const char* auid) {
  kivo::auto_ptr<ResourceLists::Storage::XcapSettings> s(new ResourceLists::Storage::XcapSettings);
  s->user = "alice";
  s->password = "secret";
  s->root = kRoot;
  s->auid = auid;
  s->xui = kXui;
  s->document = "index";
  return s;
}

kivo::wstring widen(const std::string& ascii) {
  std::u16string u(ascii.begin(), ascii.end());
  return kivo::wstring(u.c_str());
}

}  // namespace

Fixture::Fixture(const StoreOptions& options)
    : loop(new sip_channel_test::fake_dispatcher),
      route(loop),
      comm(kivo::shared_ptr<kivo::network::low_latency::communicator>(
               new kivo::network::low_latency::platform::communicator),
           kivo::maybe_owned_ptr<kivo::network::interface_detector_base>(), route) {
  loop->clock = &vt.time();
  presence.reset(new Presence("vantrel", route));
  ResourceLists::Storage::Settings s;
  s.accountId = kAccount;
  s.variant = options.variant;
  s.listName = options.listName.c_str();
  s.listUri = options.listUri.c_str();
  if (!options.localFile.empty()) s.localFilePath = widen(options.localFile);
  if (options.resourceListsXcap) s.resourceListsXcap = xcap("resource-lists");
  if (options.presRulesXcap) s.presRulesXcap = xcap("pres-rules");
  if (options.rlsServicesXcap) s.rlsServicesXcap = xcap("rls-services");
  store.reset(new Store(comm, std::move(s), "Test", [](Store& st, int32_t variant) {
    return ResourceLists::Storage::makeVariant(st, variant);
  }));
  store->setXcapExchange(&server);
}

Fixture::~Fixture() {
  store.reset();
  presence.reset();
  loop->run();
}

void Fixture::open() {
  presence->setTupleStatus(kAccount, 0, "sip:alice@example.com");
  store->setPresence(presence.get());
  loop->run();
}

bool Fixture::busy(int32_t slot) {
  const XcapStorage* s = store->document(slot).storage.get();
  return s && s->state() == XcapStorage::Busy;
}

void Fixture::answer(int32_t slot, int status, const std::string& body) {
  loop->run();
  ASSERT_TRUE(busy(slot)) << slotName(slot) << " has no request in flight";
  kivo::auto_ptr<kivo::network::http::response> r(new kivo::network::http::response);
  r->version = "HTTP/1.1";
  r->status_code = std::to_string(status).c_str();
  r->reason = status < 300 ? "OK" : "Error";
  r->body.append(kivo::bytes_ref(reinterpret_cast<const uint8_t*>(body.data()), int32_t(body.size())));
  r->header_complete = true;
  store->document(slot).storage->finish(std::move(r));
  loop->run();
}

void Fixture::fail(int32_t slot) {
  loop->run();
  ASSERT_TRUE(busy(slot)) << slotName(slot) << " has no request in flight";
  store->document(slot).storage->finish({});
  loop->run();
}

void Fixture::sync(const std::string& lists, const std::string& rules, const std::string& services) {
  open();
  const std::string* texts[3] = {&lists, &rules, &services};
  auto settle = [&](int32_t slot) {
    if (texts[slot]->empty()) {
      answer(slot, 404);
      const std::string created(server.sent.back().request.body.view());
      answer(slot, 201);
      // The created document comes back as we sent it.
      answer(slot, 200, created);
    } else {
      answer(slot, 200, *texts[slot]);
    }
  };
  settle(0);
  // Element writes of the merge, each answered.
  while (busy(0)) answer(0, 200);
  for (int32_t slot : {2, 1})
    if (store->document(slot).storage) settle(slot);
  for (int32_t slot : {0, 1, 2})
    while (busy(slot)) answer(slot, 200);
  server.take();
}

std::string Fixture::listsText() { return std::string(kivo::xml::tree::to_string(store->resourceLists()).view()); }

Presence::ListEntry::Path Fixture::path(std::initializer_list<const char*> items) const {
  Presence::ListEntry::Path p;
  p.push_back(kivo::string(kAccount));
  for (const char* i : items) p.push_back(kivo::string(i));
  return p;
}

bool xmllintClean(const std::string& xml) {
  if (!test_peers::tool_on_path("xmllint")) return true;
  char name[] = "/tmp/rl_xmllint_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return false;
  close(fd);
  std::ofstream(name) << xml;
  // Namespace errors leave the exit status 0: any message counts.
  const std::string command = "xmllint --noout " + std::string(name) + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> out(popen(command.c_str(), "r"), pclose);
  std::string messages;
  char buffer[256];
  while (out && fgets(buffer, sizeof buffer, out.get())) messages += buffer;
  const int rc = out ? pclose(out.release()) : -1;
  std::remove(name);
  return rc == 0 && messages.empty();
}

kivo::xml::tree parsed(const std::string& text) {
  kivo::xml::tree t;
  EXPECT_TRUE(kivo::xml::parse(t, kivo::string_ref(text.c_str()))) << text;
  return t;
}

}  // namespace rl_test

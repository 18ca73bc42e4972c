// fuzz-label: s12
// link: siplib
// A contact store's three XCAP documents (resource lists, presence rules,
// RLS services) synchronised with a server whose answers come from the
// input, over scripted connections in virtual time: whole-document GETs
// read into the store, 404s that make the store create a document, digest
// challenges answered by sending the request again, errors and cut-short
// bodies retried later. The first byte picks the variant (bit 0: RCS),
// which documents live on the server (bits 1-3) and whether the requests
// go over the scripted connections or to a stand-in server that hands the
// store each answer whole (bit 4); the rest is the records of
// scripted_connections.h, each one HTTP response. Nothing crashes, and
// what the store keeps writes as XML that reads back.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "Presence.h"
#include "ResourceLists_Storage.h"
#include "ResourceLists_Storage_Rcs.h"
#include "kivo_net_http_request.h"
#include "kivo_xml_parser.h"
#include "scripted_connections.h"

namespace {

kivo::auto_ptr<ResourceLists::Storage::XcapSettings> xcapSettings(const char* auid) {
  kivo::auto_ptr<ResourceLists::Storage::XcapSettings> s(new ResourceLists::Storage::XcapSettings);
  s->user = "alice";
  s->password = "secret";
  s->root = "http://127.0.0.1:8080/xcap-root";
  s->auid = auid;
  s->xui = "sip:alice@example.com";
  s->document = "index";
  return s;
}

// The store's requests when they go to a stand-in server: each record of
// the input answers the oldest request still open, parsed as an HTTP
// response (none: the request did not go through).
struct StandIn final : ResourceLists::Storage::XcapStorage::Exchange {
  std::deque<ResourceLists::Storage::XcapStorage*> open;
  void send(ResourceLists::Storage::XcapStorage& storage, const ResourceLists::Storage::XcapRequest&) override {
    open.push_back(&storage);
  }
  bool answer(script& s) {
    if (open.empty() || s.records.empty()) return false;
    ResourceLists::Storage::XcapStorage* storage = open.front();
    open.pop_front();
    const std::string bytes = std::move(s.records.front().bytes);
    s.records.pop_front();
    kivo::auto_ptr<kivo::network::http::response> r(new kivo::network::http::response);
    const int32_t taken =
        r->feed(kivo::bytes_ref(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size())));
    if (taken < 0 || !r->header_complete) {
      storage->finish({});
    } else {
      r->body.append(kivo::bytes_ref(reinterpret_cast<const uint8_t*>(bytes.data()) + taken, int32_t(bytes.size()) - taken));
      storage->finish(std::move(r));
    }
    return true;
  }
};

void writesAndReadsBack(const kivo::xml::tree& t) {
  const kivo::string text = kivo::xml::tree::to_string(t);
  kivo::xml::tree back;
  if (!text.empty() && !kivo::xml::parse(back, text.ref())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 18)) return 0;
  const uint8_t opt = data[0];
  script s = read_records(data, size, 1);

  run_scripted([&](platform::scoped_virtual_time& clock, scripted_comm& fake, net::communicator2& comm) {
    Presence presence("fuzz");
    using ResourceLists::Storage::Store;
    ResourceLists::Storage::Settings settings;
    settings.accountId = "acc";
    settings.variant = opt & 1;
    settings.listName = "buddies";
    settings.listUri = "sip:alice-buddies@example.com";
    if (opt & 2) settings.resourceListsXcap = xcapSettings("resource-lists");
    if (opt & 4) settings.presRulesXcap = xcapSettings("pres-rules");
    if (opt & 8) settings.rlsServicesXcap = xcapSettings("rls-services");
    {
      Store store(comm, std::move(settings), "Fuzz",
                  [](Store& st, int32_t v) { return ResourceLists::Storage::makeVariant(st, v); });
      StandIn standIn;
      if (opt & 0x10) store.setXcapExchange(&standIn);
      presence.setTupleStatus("acc", 0, "sip:alice@example.com");
      store.setPresence(&presence);
      // The stand-in server answers between deliveries; retries of failed
      // requests wait a while.
      run_records(clock, fake, s, run_limits(), [&] {
        while (standIn.answer(s)) settle();
        return false;
      });
      writesAndReadsBack(store.data());
      writesAndReadsBack(store.presRules());
      store.setPresence(nullptr);
      settle();
    }
    settle();
  });
  return 0;
}

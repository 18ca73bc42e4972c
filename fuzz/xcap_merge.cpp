// fuzz-label: s12
// link: siplib
// Documents of an XCAP server on hostile input: the first byte picks the
// document (resource-lists, rls-services or pres-rules), the rest is the
// body of a whole-document GET handed to the store's intake, which merges
// it with a fixed local tree or takes it over. The requests the merge
// queues are captured (no client sends them) and must be well formed: a
// PUT or DELETE with a selector below the document root.
#include <cstdint>
#include <cstdlib>

#include "kivo_xml_parser.h"
#include "xcap_store_fixture.h"

namespace {

using ResourceLists::Storage::Store;

const char kLocal[] =
    "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\" xmlns:xd=\"urn:oma:xml:xdm:xcap-directory\">"
    "<list name=\"buddies\"><display-name>Buddies</display-name>"
    "<entry uri=\"sip:bob@example.com\"><display-name>Bob</display-name></entry>"
    "<entry uri=\"sip:carol@example.com\"/><list name=\"inner\"><entry uri=\"sip:dave@example.com\"/></list></list>"
    "<list name=\"sip:x@example.com\"/><entry uri=\"friends\"/>"
    "<external anchor=\"http://xcap.example.com/a\"/></resource-lists>";

Store& store() { return xcap_fixture::detachedStore("Fuzz"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 20)) return 0;
  Store& s = store();
  static kivo::xml::tree local = [] {
    kivo::xml::tree t;
    kivo::xml::parse(t, kLocal);
    return t;
  }();
  s.resourceLists() = local;
  s.setSource(ResourceLists::Storage::XcapStorageSource);
  const kivo::string_ref body(reinterpret_cast<const char*>(data + 1), int32_t(size - 1));
  switch (data[0] % 3) {
    case 0: s.processResourceListsFromXcapStorage(body); break;
    case 1: s.processRlsServicesFromXcapStorage(body); break;
    default: s.processPresenceRulesFromXcapStorage(body); break;
  }
  for (int32_t slot = 0; slot < 3; ++slot) {
    for (const auto& r : s.document(slot).queue) {
      if (r->kind == ResourceLists::Storage::XcapRequest::Get) continue;
      if (r->nodeSelector.view().rfind("/resource-lists", 0) != 0) abort();
      if (r->kind == ResourceLists::Storage::XcapRequest::Put && r->body.empty()) abort();
    }
    s.document(slot).queue.clear();
  }
  return 0;
}

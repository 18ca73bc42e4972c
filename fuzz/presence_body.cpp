// fuzz-label: s11
// link: siplib
// Any media type and body into the presence store, as local storage hands
// them in (processBody) and as a contact or watcher-information NOTIFY of
// ours brings them (processNotifyBody), over a store with contact lists,
// rules and watchers: nothing crashes, a NOTIFY never changes rules or lists.
// Input: a flags byte, the media type up to the first LF, then the body.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Presence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t lf = input.find('\n');
  const std::string media = lf == std::string::npos ? input : input.substr(0, lf);
  const std::string body = lf == std::string::npos ? std::string() : input.substr(lf + 1);
  kivo::mime::content_type type;
  if (!type.parse(kivo::string_ref(media.data(), int32_t(media.size())))) return 0;

  Presence store("vantrel");
  kivo::mime::content_type lists;
  lists.parse("application/resource-lists+xml");
  store.processBody("acc", lists,
                    "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"><list name=\"l\" uri=\"sip:rls@x\">"
                    "<entry uri=\"sip:bob@example.org\"/></list><entry uri=\"sip:carol@example.org\"/></resource-lists>");
  const kivo::string_ref text(body.data(), int32_t(body.size()));
  if (data[0] & 1) {
    store.processBody("acc", type, text);
    store.processBody("acc", type, text);  // the same again
    return 0;
  }
  Presence::NotifyScope scope;
  scope.kind = (data[0] & 2) ? Presence::NotifyScope::WatcherInfo : Presence::NotifyScope::ContactPresence;
  scope.watchedUri = (data[0] & 4) ? "sip:rls@x" : "sip:bob@example.org";
  store.processNotifyBody("acc", type, text, scope);
  if (store.keyRecord("acc").rules || store.entities().size() != 2) std::abort();
  return 0;
}

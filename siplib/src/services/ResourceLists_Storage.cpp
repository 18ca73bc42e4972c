#include "ResourceLists_Storage.h"

#include "kivo_file_contents.h"
#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_uri.h"
#include "kivo_utf.h"
#include "kivo_xml_parser.h"

namespace ResourceLists {

using kivo::string;
using kivo::string_ref;
using kivo::wstring;
using kivo::xml::tree;
namespace fs = kivo::filesystem2::file;

namespace {

bool sameNoCase(string_ref a, string_ref b) { return a.size() == b.size() && Presence::compareNoCase(a, b) == 0; }

bool isListElement(const tree& t) {
  return t.name == string_ref("list") || t.name == string_ref("resource-lists");
}

string utf8Of(kivo::wstring_ref text) {
  string out;
  for (int32_t at = 0; at < text.size();) {
    uint32_t cp = 0;
    const int32_t n = kivo::utf16::decode(kivo::wstring_ref(text.data() + at, text.size() - at), cp);
    if (n <= 0) break;
    kivo::utf8::append(out, cp);
    at += n;
  }
  return out;
}

string pathText(const Presence::ListEntry::Path& path) { return Presence::ListEntry::text(path); }

}  // namespace

int32_t indexOfListByName(const tree& element, string_ref name) {
  for (int32_t i = 0; i < element.child_count(); ++i) {
    const tree& c = element.child(i);
    if (isListElement(c) && sameNoCase(c.attributes["name"].value, name)) return i;
  }
  return element.child_count();
}

string listNameFromNodeSelector(string_ref selector) {
  string decoded;
  kivo::uri::percent_decode_append(decoded, selector, kivo::uri::unreserved_characters());
  const std::string_view text = decoded.view();
  const std::string_view marker = "list[@name=\"";
  const size_t at = text.rfind(marker);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = text.substr(at + marker.size());
  const size_t end = rest.find("\"]");
  if (end == std::string_view::npos) return {};
  return string(string_ref(rest.data(), static_cast<int32_t>(end)));
}

bool startsWithDisplayName(const tree& element) {
  return element.child_count() > 0 && isDisplayName(element.child(0));
}
bool isDisplayName(const tree& element) { return element.name == string_ref("display-name"); }
bool isExternal(const tree& element) { return element.name == string_ref("external"); }

namespace Storage {

string_ref sourceText(int32_t source) noexcept {
  switch (source) {
    case VolatileMemory: return "Volatile Memory";
    case LocalStorage: return "Local Storage";
    case XcapStorageSource: return "XCAP Storage";
    default: return "!!!";
  }
}

Variant::~Variant() = default;

// ---- local file

void Store::LocalFile::close() {
  if (handle.valid()) fs::close(handle);
}

void Store::LocalFile::load(tree& data, string_ref tag, string_ref accountId) {
  if (!handle.valid()) {
    fs::open_result opened;
    handle = fs::try_open(path, fs::mode_open_existing | fs::mode_read | fs::mode_write, &opened);
    if (!handle.valid()) {
      if (opened.code != fs::open_result::not_found) failed = true;
      return;
    }
  } else if (fs::seek(handle, 0) != 0) {
    failed = true;
    close();
    return;
  }
  string text;
  char block[4096];
  for (;;) {
    const int32_t n = fs::read(handle, block, sizeof block);
    if (n < 0) {
      failed = true;
      close();
      return;
    }
    if (n == 0) break;
    text.append(string_ref(block, n));
  }
  tree parsed;
  if (kivo::xml::parse(parsed, text.ref()) && !parsed.name.empty()) {
    data = std::move(parsed);
    return;
  }
  // The data stays as it was. An empty file holds nothing to keep; anything
  // else is the user's contacts in a form we cannot read, so it goes aside
  // before a save could replace it.
  if (text.empty()) return;
  close();
  wstring bad(path);
  bad.append(u".bad");
  int32_t result = 1;
  kivo::filesystem2::rename(path, bad, true, &result);
  if (auto r = kivo::incident::report::debug(KIVO_HERE, tag); r.entry) {
    r.append_message("ResourceLists::Storage::LocalFile::load\nLocal file does not parse; kept aside.");
    r.add_field("Account Id", accountId);
    r.add_field("File Path", utf8Of(bad).ref());
    r.add_field("Result", result == 0 ? string_ref("renamed") : string_ref("rename failed"));
  }
  // Without the copy aside the file must not be overwritten.
  if (result != 0) failed = true;
}

void Store::LocalFile::store(const tree& data) {
  if (failed) return;
  const string text = tree::to_string(data, 2, 0);
  // Our own handle would keep the new file from being opened afterwards;
  // the old file stays in place until the rename replaces it whole.
  close();
  const bool saved = kivo::file_contents::atomic_save(
      path, kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  handle = fs::try_open(path, fs::mode_open_existing | fs::mode_read | fs::mode_write);
  if (!saved || !handle.valid()) {
    failed = true;
    close();
  }
}

// ---- store

Store::Store(kivo::network::communicator2& comm, Settings settings, string_ref ownerTag,
             const VariantFactory& makeVariant)
    : comm_(comm), settings_(std::move(settings)), saveMessage_(comm.dispatcher()), updateMessage_(comm.dispatcher()) {
  tag_ = ownerTag;
  kivo::append_formatted(tag_, "RlStorage[%{x}]", reinterpret_cast<uintptr_t>(this));
  data_ = tree("ResourceListsData");
  localFile_.path = settings_.localFilePath;
  armSave();
  armUpdate();
  for (XcapDocument& d : documents_) d.retry.reset(new kivo::message::source(comm.dispatcher()));
  if (makeVariant) variant_ = makeVariant(*this, settings_.variant);

  tree& lists = resourceLists();
  lists = tree("resource-lists");
  lists.attributes.set("xmlns", string_ref("urn:ietf:params:xml:ns:resource-lists"));
  lists.attributes.set("xmlns:xd", string_ref("urn:oma:xml:xdm:xcap-directory"));
  if (variant_) variant_->installLists(lists);

  tree& services = rlsServices();
  services = tree("rls-services");
  services.attributes.set("xmlns", string_ref("urn:ietf:params:xml:ns:rls-services"));
  if (variant_)
    if (Presence::OwnedTree made = variant_->makeDefaultRlsServices()) services = std::move(*made);

  presenceObserver_.myPresenceChanged = [this] { presenceMyPresenceChanged(); };
  presenceObserver_.listEntryCreated = [this](const Presence::ListEntry::Path& p) { presenceListEntryCreated(p); };
  presenceObserver_.listEntryChanged = [this](const Presence::ListEntry::Path& p) { presenceListEntryChanged(p); };
  presenceObserver_.listEntryDeleted = [this](const Presence::ListEntry::Path& p) { presenceListEntryDeleted(p); };
  presenceObserver_.watcherChanged = [this](const string& a, const string& e) { presenceWatcherChanged(a, e); };
}

Store::~Store() {
  setPresence(nullptr);
  // A change not yet written is written now, so removing the account loses nothing.
  if (!saveMessage_.has_message()) save();
  updateMessage_.reset();
  saveMessage_.reset();
  for (int32_t slot = RlsServicesDoc; slot >= ResourceListsDoc; --slot) {
    XcapDocument& d = documents_[slot];
    d.queue.clear();
    d.retry.reset();
    d.storage.reset();
  }
  localFile_.close();
}

void Store::log(string_ref method, string_ref text, std::initializer_list<LogField> fields) const {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, tag_); r.entry) {
    r.append_message(method);
    r.append_message(text);
    r.add_field("Account Id", settings_.accountId.ref());
    for (const LogField& f : fields) r.add_field(f.first, f.second);
  }
}

void Store::armSave() { saveMessage_.set(kivo::make_fun_message(KIVO_HERE, [this] { save(); })); }
void Store::armUpdate() {
  updateMessage_.set(kivo::make_fun_message(KIVO_HERE, [this] { updatePresenceResourceLists(); }));
}

tree& Store::resourceLists() { return data_["resource-lists"]; }
tree& Store::rlsServices() { return data_["rls-services"]; }

void Store::setPresence(Presence* p) {
  static constexpr const char* method = "ResourceLists::Storage::setPresence";
  Presence* current = presenceObserver_.presence();
  if (p == current) return;
  log(method, "\nPresence object changing.");
  if (current) {
    presenceObserver_.link(nullptr);
    current->processResourceLists(settings_.accountId.ref(), nullptr);
    log(method, "\nResource lists removed from current presence object.");
  }
  if (p) {
    if (!localFile_.usable()) {
      log(method, "\nLocal storage is not available.");
    } else if (source_ == VolatileMemory) {
      localFile_.load(data_, tag_.ref(), settings_.accountId.ref());
      const string filePath = utf8Of(localFile_.path);
      if (localFile_.failed) {
        if (auto r = kivo::incident::report::debug(KIVO_HERE, tag_); r.entry) {
          r.append_message(method).append_message("\nFailed to load resource lists from local storage.");
          r.add_field("Account Id", settings_.accountId.ref());
          r.add_field("File Path", filePath.ref());
        }
      } else {
        if (variant_) variant_->installLists(resourceLists());
        if (auto r = kivo::incident::report::debug(KIVO_HERE, tag_); r.entry) {
          r.append_message(method).append_message("\nResource lists loaded from local storage.");
          r.add_field("Account Id", settings_.accountId.ref());
          r.add_field("File Path", filePath.ref());
          r.add_field("Data", tree::to_string(data_, 2, 0).ref());
        }
        source_ = LocalStorage;
        consistentSource_ = LocalStorage;
      }
    }
    if (variant_) p->processResourceLists(settings_.accountId.ref(), variant_->makePresenceResourceLists());
    // Linked only now, so the store does not hear its own document arrive.
    presenceObserver_.link(p);
    log(method, "\nResource lists added to the new presence object.");
    presenceMyPresenceChanged();
  }
  log(method, "\nPresence object changed.");
}

void Store::save() {
  armSave();
  if (!localFile_.usable()) return;
  static constexpr const char* method = "ResourceLists::Storage::save";
  if (consistentSource_ == source_) {
    localFile_.store(data_);
    log(method, localFile_.usable() ? string_ref("\nResource lists saved to local storage.")
                                    : string_ref("\nFailed to save resource lists to local storage."));
    return;
  }
  if (auto r = kivo::incident::report::debug(KIVO_HERE, tag_); r.entry) {
    r.append_message(method).append_message("\nDidn't save resource lists to local storage.");
    r.add_field("Account Id", settings_.accountId.ref());
    r.add_field("Reason", "Data not in consistent state yet.");
  }
}

void Store::scheduleSave() {
  if (localFile_.usable()) saveMessage_.post();
}

void Store::scheduleUpdatePresenceResourceLists() { updateMessage_.post(); }

NodeRef Store::findNode(const Presence::ListEntry::Path& path, int32_t count) {
  NodeRef ref;
  ref.node = &resourceLists();
  appendNodeSelectorStep(ref.selector, *ref.node);
  for (int32_t i = 1; i < count && i < path.size(); ++i) {
    tree* node = ref.node;
    int32_t found = -1;
    if (isListElement(*node)) {
      for (int32_t c = 0; c < node->child_count() && found < 0; ++c) {
        const tree& child = node->child(c);
        const bool candidate = isListElement(child) || child.name == string_ref("entry") || isExternal(child);
        if (candidate && sameNoCase(Presence::keyValue(child), path[i].ref())) found = c;
      }
    }
    if (found < 0) return NodeRef{};
    ref.parent = node;
    ref.index = found;
    ref.node = &node->child(found);
    appendNodeSelectorStep(ref.selector, *ref.node);
  }
  return ref;
}

// ---- presence callbacks

void Store::presenceMyPresenceChanged() {
  Presence* p = presenceObserver_.presence();
  if (!p) return;
  const int32_t status = p->basicStatus(settings_.accountId.ref());
  auto statusText = [](int32_t s) { return s == 0 ? string_ref("open") : string_ref("closed"); };
  if (auto r = kivo::incident::report::debug(KIVO_HERE, tag_); r.entry) {
    r.append_message("ResourceLists::Storage::presenceMyPresenceChanged\nService status changed.");
    r.add_field("Account Id", settings_.accountId.ref());
    string current;
    current.append(statusText(status)).append(" (was ").append(statusText(previousServiceStatus_)).append(")");
    r.add_field("Current Service Status", current.ref());
    r.add_field("Resource Lists Source", sourceText(source_));
    const XcapStorage* xcap = documents_[ResourceListsDoc].storage.get();
    r.add_field("XCAP Storage State", !settings_.resourceListsXcap ? string_ref("Not Configured")
                                      : !xcap                      ? string_ref("Null")
                                                                   : XcapStorage::stateName(xcap->state()));
  }
  previousServiceStatus_ = status;
  if (status != 0) {
    xcapResourceListsShutdown();
    xcapPresenceRulesShutdown();
    xcapRlsServicesShutdown();
    return;
  }
  XcapDocument& d = documents_[ResourceListsDoc];
  if (source_ == XcapStorageSource || !settings_.resourceListsXcap || d.storage) return;
  newXcapStorage(ResourceListsDoc);
}

bool Store::acceptsPath(const Presence::ListEntry::Path& path) const {
  return path.size() > 1 && path[0].view() == settings_.accountId.view();
}

void Store::listEntryEvent(const Presence::ListEntry::Path& path, bool created) {
  Presence* p = presenceObserver_.presence();
  if (!p || !acceptsPath(path)) return;
  Presence::ListEntry entry;
  if (!p->listEntry(path, entry)) return;
  if (entry.kind != Presence::ListEntry::Entry && entry.kind != Presence::ListEntry::List) return;
  if (entry.id.empty()) return;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, tag_); r.entry) {
    r.append_message(created ? "ResourceLists::Storage::presenceListEntryCreated"
                             : "ResourceLists::Storage::presenceListEntryChanged");
    r.add_field("Account Id", settings_.accountId.ref());
    r.add_field("Entry Path", pathText(path).ref());
  }
  if (!variant_) return;
  if (created)
    variant_->doPresenceListEntryCreated(path, entry);
  else
    variant_->doPresenceListEntryChanged(path, entry);
}

void Store::presenceListEntryCreated(const Presence::ListEntry::Path& path) { listEntryEvent(path, true); }
void Store::presenceListEntryChanged(const Presence::ListEntry::Path& path) { listEntryEvent(path, false); }

void Store::presenceListEntryDeleted(const Presence::ListEntry::Path& path) {
  if (!acceptsPath(path)) return;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, tag_); r.entry) {
    r.append_message("ResourceLists::Storage::presenceListEntryDeleted");
    r.add_field("Account Id", settings_.accountId.ref());
    r.add_field("Entry Path", pathText(path).ref());
  }
  if (variant_) variant_->doPresenceListEntryDeleted(path);
}

void Store::presenceWatcherChanged(const string& accountId, const string& entity) {
  Presence* p = presenceObserver_.presence();
  if (!p || accountId.view() != settings_.accountId.view()) return;
  if (auto r = kivo::incident::report::debug(KIVO_HERE, tag_); r.entry) {
    r.append_message("ResourceLists::Storage::presenceWatcherChanged");
    r.add_field("Account Id", settings_.accountId.ref());
    r.add_field("Entity", entity.ref());
  }
  const Presence::Watchers& watchers = p->watchers(settings_.accountId.ref());
  const int32_t at = Presence::findWatcher(watchers, entity.ref());
  if (variant_) variant_->doPresenceWatcherChanged(at >= 0 ? &watchers[at] : nullptr);
}

}  // namespace Storage
}  // namespace ResourceLists

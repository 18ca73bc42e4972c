#pragma once
// The resource-lists store of one account: the contact lists that drive
// presence subscriptions (resource-lists and rls-services), the pres-rules
// document as last accepted from the server, the local file that keeps
// them between runs, the link into the account's presence object, and one
// XCAP client with its request queue per server document. What the XCAP
// flows do with finished requests, and how a variant edits the lists, live
// beside it; the store only drives them. Runs on the engine's loop thread.
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <utility>

#include "Presence.h"
#include "ResourceLists_XcapStorage.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_filesystem2.h"
#include "kivo_message.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace ResourceLists {

// Index of the first "list" or "resource-lists" child whose name matches
// (ASCII case ignored); the child count when there is none.
int32_t indexOfListByName(const kivo::xml::tree& element, kivo::string_ref name);
// The name of the innermost list step of a node selector; empty when none.
kivo::string listNameFromNodeSelector(kivo::string_ref selector);
bool startsWithDisplayName(const kivo::xml::tree& element);
bool isDisplayName(const kivo::xml::tree& element);
bool isExternal(const kivo::xml::tree& element);
// "/" and the pres-rules element's name; for "cp:rule", "cp:one" and
// "cp:except" also the predicate on its "id" (percent-encoded). Returns the
// selector.
kivo::string& appendPresRulesNodeSelectorStep(kivo::string& selector, const kivo::xml::tree& element);

namespace Storage {

enum Source : int32_t { VolatileMemory = 0, LocalStorage = 1, XcapStorageSource = 2 };
kivo::string_ref sourceText(int32_t source) noexcept;

struct Settings {
  kivo::string accountId;
  int32_t variant = 0;  // 1 RCS, anything else generic
  // The whole path of the local file, as the account's agent chose it;
  // empty: no local storage.
  kivo::wstring localFilePath;
  kivo::string listUri;
  kivo::string listName;
  kivo::auto_ptr<XcapSettings> resourceListsXcap;
  kivo::auto_ptr<XcapSettings> presRulesXcap;
  kivo::auto_ptr<XcapSettings> rlsServicesXcap;
};

// The local element a list-entry path names, with its parent, its index
// there and its XCAP node selector. A miss: none, none, 0, "".
struct NodeRef {
  kivo::xml::tree* node = nullptr;
  kivo::xml::tree* parent = nullptr;
  int32_t index = 0;
  kivo::string selector;
};

class Store;

// How the account's flavour of lists edits the local documents and queues
// server requests.
class Variant {
 public:
  virtual ~Variant();
  virtual void installLists(kivo::xml::tree& resourceLists) = 0;
  virtual Presence::OwnedTree makePresenceResourceLists() = 0;
  // None: the server gets no pres-rules document of ours.
  virtual Presence::OwnedTree makeDefaultPresenceRules() = 0;
  // None keeps the empty rls-services element.
  virtual Presence::OwnedTree makeDefaultRlsServices() = 0;
  virtual void doPresenceListEntryCreated(const Presence::ListEntry::Path& path, const Presence::ListEntry& entry) = 0;
  virtual void doPresenceListEntryChanged(const Presence::ListEntry::Path& path, const Presence::ListEntry& entry) = 0;
  virtual void doPresenceListEntryDeleted(const Presence::ListEntry::Path& path) = 0;
  // Null when the entity is not among the account's watchers.
  virtual void doPresenceWatcherChanged(const Presence::Watcher* watcher) = 0;
};

// Builds the store's variant from Settings::variant.
using VariantFactory = kivo::callback<kivo::auto_ptr<Variant>(Store& store, int32_t variant)>;

class Store {
 public:
  // The local file: kept open (and so locked against other openers) between
  // loads and saves; once failed, never used again.
  struct LocalFile {
    kivo::wstring path;
    kivo::filesystem2::file::handle handle;
    bool failed = false;

    bool usable() const noexcept { return !path.empty() && !failed; }
    // Replaces the data root with the file's root element. A file that does
    // not parse is moved aside to "<name>.bad" so that no save overwrites it.
    void load(kivo::xml::tree& data, kivo::string_ref tag, kivo::string_ref accountId);
    // Writes through a temporary file and a rename, then holds the new file.
    void store(const kivo::xml::tree& data);
    void close();
  };

  struct XcapDocument {
    kivo::auto_ptr<XcapStorage> storage;
    // Posts only the delayed retry of a request that did not go through.
    kivo::auto_ptr<kivo::message::source> retry;
    std::deque<kivo::auto_ptr<XcapRequest>> queue;  // head: the request in flight
  };
  enum DocumentSlot : int32_t { ResourceListsDoc = 0, PresRulesDoc = 1, RlsServicesDoc = 2 };
  static constexpr uint32_t RetryDelayMs = 10000;

  // One list level of a merge: key (ASCII case ignored) to the local and
  // the server element of that key.
  using MergeMap = std::map<kivo::string, std::pair<kivo::xml::tree*, kivo::xml::tree*>, Presence::NoCaseLess>;

  Store(kivo::network::communicator2& comm, Settings settings, kivo::string_ref ownerTag,
        const VariantFactory& makeVariant);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void setPresence(Presence* presence);
  Presence* presence() const noexcept { return presenceObserver_.presence(); }

  void save();
  void scheduleSave();
  void scheduleUpdatePresenceResourceLists();

  kivo::xml::tree& resourceLists();
  kivo::xml::tree& rlsServices();
  kivo::xml::tree& data() noexcept { return data_; }
  kivo::xml::tree& presRules() noexcept { return presRules_; }
  NodeRef findNode(const Presence::ListEntry::Path& path, int32_t count);

  const Settings& settings() const noexcept { return settings_; }
  const kivo::string& tag() const noexcept { return tag_; }
  int32_t source() const noexcept { return source_; }
  void setSource(int32_t s) noexcept { source_ = s; }
  int32_t consistentSource() const noexcept { return consistentSource_; }
  void setConsistentSource(int32_t s) noexcept { consistentSource_ = s; }
  const LocalFile& localFile() const noexcept { return localFile_; }
  XcapDocument& document(int32_t slot) noexcept { return documents_[slot]; }
  Variant* variant() noexcept { return variant_.get(); }
  kivo::network::communicator2& communicator() noexcept { return comm_; }

  // Presence callbacks.
  void presenceMyPresenceChanged();
  void presenceListEntryCreated(const Presence::ListEntry::Path& path);
  void presenceListEntryChanged(const Presence::ListEntry::Path& path);
  void presenceListEntryDeleted(const Presence::ListEntry::Path& path);
  void presenceWatcherChanged(const kivo::string& accountId, const kivo::string& entity);

  // ---- documents received from the server (bodies of whole-document GETs)
  void processResourceListsFromXcapStorage(kivo::string_ref body);
  void processRlsServicesFromXcapStorage(kivo::string_ref body);
  void processPresenceRulesFromXcapStorage(kivo::string_ref body);
  static kivo::string newListName(const MergeMap& map);

  // ---- the three request queues
  void xcapResourceListsStateChanged();
  void xcapPresenceRulesStateChanged();
  void xcapRlsServicesStateChanged();
  void xcapResourceListsDone();
  void xcapPresenceRulesDone();
  void xcapRlsServicesDone();
  void xcapResourceListsShutdown();
  void xcapPresenceRulesShutdown();
  void xcapRlsServicesShutdown();
  void xcapResourceListsStartNext();
  // Resource-lists edits reach the server only while the lists come from it.
  void putElementToXcap(kivo::string_ref selector, const kivo::xml::tree& element);
  void deleteNodeFromXcap(kivo::string_ref selector);
  void xcapPresenceRulesPutElement(kivo::string_ref selector, const kivo::xml::tree& element);
  // Adds a "cp:one" for the watcher to each identity and writes each.
  void xcapPresenceRulesAddWatcher(const kivo::array<NodeRef>& identities, const Presence::Watcher& watcher);
  // Removes the elements (last to first) and deletes each on the server.
  void xcapPresenceRulesRemoveNodes(const kivo::array<NodeRef>& nodes);
  // Hands the variant's presence form of the lists to the linked presence.
  void updatePresenceResourceLists();
  // Tests: every XCAP client the store makes from now on sends there.
  void setXcapExchange(XcapStorage::Exchange* exchange) noexcept { exchange_ = exchange; }

  using LogField = std::pair<const char*, kivo::string_ref>;
  // A debug entry under the store's tag: the method, the text, "Account Id"
  // and the fields.
  void log(kivo::string_ref method, kivo::string_ref text, std::initializer_list<LogField> fields = {}) const;

 private:
  void armSave();
  void armUpdate();
  void listEntryEvent(const Presence::ListEntry::Path& path, bool created);
  bool acceptsPath(const Presence::ListEntry::Path& path) const;
  void shutdownDocument(int32_t slot);
  void stateChanged(int32_t slot);
  void done(int32_t slot);
  void armStateMessage(int32_t slot);
  void newXcapStorage(int32_t slot);
  // Pushes the request; sends it at once when nothing else is queued.
  void enqueue(int32_t slot, XcapRequest request);
  void startHead(int32_t slot);
  kivo::string pendingCount(int32_t slot) const;
  void queueNameFix(kivo::string_ref selector, kivo::string_ref name);
  void mergeInListFromXcapStorage(kivo::string& selector, kivo::xml::tree& local, kivo::xml::tree& xcap);
  void mergeInDisplayNameFromXcapStorage(kivo::string& selector, kivo::xml::tree& local, const kivo::xml::tree& xcap);
  void copyInEntryFromXcapStorage(kivo::string& selector, kivo::xml::tree& local, kivo::xml::tree& xcap);
  void sanitizeListFromXcapStorage(kivo::string& selector, kivo::xml::tree& list);
  void pushDisplayName(kivo::string& selector, const kivo::xml::tree& local);

  kivo::network::communicator2& comm_;
  kivo::string tag_;
  Settings settings_;
  kivo::auto_ptr<Variant> variant_;
  Presence::Observer presenceObserver_;
  kivo::xml::tree data_;
  int32_t source_ = VolatileMemory;
  int32_t consistentSource_ = VolatileMemory;
  kivo::xml::tree presRules_;
  LocalFile localFile_;
  XcapDocument documents_[3];
  kivo::message::holder saveMessage_;
  kivo::message::holder updateMessage_;
  int32_t previousServiceStatus_ = 1;
  XcapStorage::Exchange* exchange_ = nullptr;
};

}  // namespace Storage
}  // namespace ResourceLists

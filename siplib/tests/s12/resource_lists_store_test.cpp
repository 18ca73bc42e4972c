// The account's resource-lists store: its local file (load, moved aside when
// unreadable, atomic saves, coalesced and final saves), the link into the
// presence object, list-entry events, element lookup by path and the list
// name of a node selector.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Presence.h"
#include "ResourceLists_Storage.h"
#include "http_support.h"
#include "kivo_xml_parser.h"

namespace {

namespace stdfs = std::filesystem;
using ResourceLists::Storage::NodeRef;
using ResourceLists::Storage::Settings;
using ResourceLists::Storage::Store;
using Path = Presence::ListEntry::Path;

const char* const kAccount = "acc-1";

std::string readFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void writeFile(const stdfs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

kivo::wstring widen(const std::string& ascii) {
  std::u16string u(ascii.begin(), ascii.end());
  return kivo::wstring(u.c_str());
}

Path path(std::initializer_list<const char*> items) {
  Path p;
  for (const char* i : items) p.push_back(kivo::string(i));
  return p;
}

// Installs one buddy list and records what the store forwards.
struct RecordingVariant : ResourceLists::Storage::Variant {
  std::vector<std::string>* events;
  explicit RecordingVariant(std::vector<std::string>* e) : events(e) {}
  void installLists(kivo::xml::tree& lists) override {
    if (lists.find_by_attribute("list", "name", "buddies")) return;
    kivo::xml::tree& list = lists.add("list");
    list.attributes.set("name", kivo::string_ref("buddies"));
    events->push_back("install");
  }
  Presence::OwnedTree makePresenceResourceLists() override {
    Presence::OwnedTree t(new kivo::xml::tree);
    kivo::xml::parse(*t,
                     "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"><list name=\"buddies\">"
                     "<entry uri=\"sip:bob@example.com\"/></list></resource-lists>");
    return t;
  }
  Presence::OwnedTree makeDefaultPresenceRules() override { return {}; }
  Presence::OwnedTree makeDefaultRlsServices() override { return {}; }
  void doPresenceListEntryCreated(const Path& p, const Presence::ListEntry& e) override {
    events->push_back("created " + std::string(Presence::ListEntry::text(p).view()) + " " + std::string(e.id.view()));
  }
  void doPresenceListEntryChanged(const Path& p, const Presence::ListEntry&) override {
    events->push_back("changed " + std::string(Presence::ListEntry::text(p).view()));
  }
  void doPresenceListEntryDeleted(const Path& p) override {
    events->push_back("deleted " + std::string(Presence::ListEntry::text(p).view()));
  }
  void doPresenceWatcherChanged(const Presence::Watcher* w) override {
    events->push_back(std::string("watcher ") + (w ? std::string(w->id.view()) : "none"));
  }
};

struct StoreTest : ::testing::Test {
  http_test::comm_fixture c;
  stdfs::path dir;
  stdfs::path file;
  std::vector<std::string> events;
  Presence presence{"Presence"};

  StoreTest() {
    std::random_device rd;
    dir = stdfs::temp_directory_path() /
          ("siplib_rlstore_" + std::to_string(getpid()) + "_" + std::to_string(rd()) + std::to_string(rd()));
    stdfs::create_directories(dir);
    file = dir / "acc-1.xml";
  }
  ~StoreTest() override {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }

  std::unique_ptr<Store> make(bool local = true) {
    Settings s;
    s.accountId = kAccount;
    s.listName = "buddies";
    if (local) s.localFilePath = widen(file.string());
    return makeWith(std::move(s));
  }
  std::unique_ptr<Store> makeWith(Settings s) {
    return std::make_unique<Store>(c.comm, std::move(s), "Test", [this](Store&, int32_t) {
      return kivo::auto_ptr<ResourceLists::Storage::Variant>(new RecordingVariant(&events));
    });
  }
};

const std::string kSaved =
    "<ResourceListsData>\n"
    "  <resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\" xmlns:xd=\"urn:oma:xml:xdm:xcap-directory\">\n"
    "    <list name=\"friends\">\n"
    "      <entry uri=\"sip:carol@example.com\"/>\n"
    "    </list>\n"
    "  </resource-lists>\n"
    "  <rls-services xmlns=\"urn:ietf:params:xml:ns:rls-services\"/>\n"
    "</ResourceListsData>";

TEST_F(StoreTest, MissingFileKeepsConstructedListsAndFirstSaveCreatesIt) {
  auto store = make();
  store->setPresence(&presence);
  EXPECT_EQ(store->source(), ResourceLists::Storage::LocalStorage);
  EXPECT_EQ(store->consistentSource(), ResourceLists::Storage::LocalStorage);
  EXPECT_FALSE(stdfs::exists(file));
  ASSERT_NE(store->resourceLists().find_by_attribute("list", "name", "buddies"), nullptr);
  store->save();
  ASSERT_TRUE(stdfs::exists(file));
  const std::string text = readFile(file);
  EXPECT_EQ(text.rfind("<ResourceListsData>", 0), 0u) << text;  // no declaration
  EXPECT_NE(text.find("<list name=\"buddies\""), std::string::npos) << text;
  EXPECT_FALSE(store->localFile().failed);
}

TEST_F(StoreTest, SavedFileLoadsBackIntoAFreshStore) {
  writeFile(file, kSaved);
  {
    auto store = make();
    store->setPresence(&presence);
    ASSERT_NE(store->resourceLists().find_by_attribute("list", "name", "friends"), nullptr);
    store->save();
  }
  auto again = make();
  again->setPresence(&presence);
  const kivo::xml::tree* friends = again->resourceLists().find_by_attribute("list", "name", "friends");
  ASSERT_NE(friends, nullptr);
  EXPECT_NE(friends->find_by_attribute("entry", "uri", "sip:carol@example.com"), nullptr);
  // The variant's own list is added beside the loaded ones.
  EXPECT_NE(again->resourceLists().find_by_attribute("list", "name", "buddies"), nullptr);
}

TEST_F(StoreTest, UnreadableFileIsMovedAsideBeforeAnySave) {
  const std::string truncated = kSaved.substr(0, kSaved.size() / 2);
  for (const bool earlierBad : {false, true}) {
    SCOPED_TRACE(earlierBad);
    stdfs::path bad = file;
    bad += ".bad";
    if (earlierBad) writeFile(bad, "old leftovers");
    writeFile(file, truncated);
    auto store = make();
    store->setPresence(&presence);
    EXPECT_EQ(readFile(bad), truncated);
    EXPECT_EQ(store->source(), ResourceLists::Storage::LocalStorage);
    store->save();
    EXPECT_EQ(readFile(bad), truncated);
    EXPECT_NE(readFile(file).find("buddies"), std::string::npos);
    store.reset();
    stdfs::remove(file);
    stdfs::remove(bad);
  }
}

TEST_F(StoreTest, FailedWriteLeavesTheOldFileWhole) {
  writeFile(file, kSaved);
  auto store = make();
  store->setPresence(&presence);
  store->resourceLists().add("list").attributes.set("name", kivo::string_ref("extra"));
  // The temporary file of the atomic save cannot be created.
  stdfs::path temp = file;
  temp += ".temp";
  stdfs::create_directory(temp);
  store->save();
  EXPECT_TRUE(store->localFile().failed);
  EXPECT_EQ(readFile(file), kSaved);
  // Once failed, the store keeps working in memory and writes no more.
  stdfs::remove(temp);
  store->save();
  EXPECT_EQ(readFile(file), kSaved);
}

TEST_F(StoreTest, ScheduledSavesCoalesceAndAPendingOneIsWrittenAtDestruction) {
  auto store = make();
  store->setPresence(&presence);
  store->scheduleSave();
  store->scheduleSave();
  EXPECT_FALSE(stdfs::exists(file));
  ASSERT_TRUE(http_test::pump_until([&] { return stdfs::exists(file); }, 20000));
  stdfs::remove(file);
  store->scheduleSave();
  store.reset();
  EXPECT_TRUE(stdfs::exists(file));
}

// Between loads and saves the store holds the file, so no other opener of
// this process writes it behind the store's back.
TEST_F(StoreTest, TheFileStaysHeldAcrossLoadAndSave) {
  writeFile(file, kSaved);
  auto store = make();
  const kivo::wstring wide = widen(file.string());
  namespace f = kivo::filesystem2::file;
  const int32_t mode = f::mode_open_existing | f::mode_read;
  EXPECT_TRUE(f::try_open(wide, mode).valid());
  store->setPresence(&presence);
  f::open_result result;
  EXPECT_FALSE(f::try_open(wide, mode, &result).valid());
  EXPECT_EQ(result.code, f::open_result::sharing_violation);
  store->save();
  EXPECT_FALSE(f::try_open(wide, mode, &result).valid());
  EXPECT_EQ(result.code, f::open_result::sharing_violation);
  store.reset();
  EXPECT_TRUE(f::try_open(wide, mode).valid());
}

TEST_F(StoreTest, DataNotConsistentIsNotSaved) {
  auto store = make();
  store->setPresence(&presence);
  store->setSource(ResourceLists::Storage::XcapStorageSource);
  store->save();
  EXPECT_FALSE(stdfs::exists(file));
  store->setConsistentSource(ResourceLists::Storage::XcapStorageSource);
  store->save();
  EXPECT_TRUE(stdfs::exists(file));
}

TEST_F(StoreTest, WithoutLocalPathNothingIsLoadedOrSaved) {
  auto store = make(false);
  store->setPresence(&presence);
  EXPECT_EQ(store->source(), ResourceLists::Storage::VolatileMemory);
  store->scheduleSave();
  store->save();
  store.reset();
  EXPECT_TRUE(stdfs::is_empty(dir));
}

TEST_F(StoreTest, PresenceDocumentMovesBetweenObjectsWithoutReload) {
  writeFile(file, kSaved);
  auto store = make();
  store->setPresence(&presence);
  ASSERT_NE(presence.findByPath(path({kAccount, "buddies"})).element, nullptr);
  writeFile(file, "");  // a reload would now find nothing
  Presence other("Other");
  store->setPresence(&presence);  // same object: nothing happens
  store->setPresence(&other);
  EXPECT_EQ(presence.findByPath(path({kAccount, "buddies"})).element, nullptr);
  EXPECT_NE(other.findByPath(path({kAccount, "buddies"})).element, nullptr);
  EXPECT_NE(store->resourceLists().find_by_attribute("list", "name", "friends"), nullptr);
  EXPECT_EQ(store->presence(), &other);
  store->setPresence(nullptr);
  EXPECT_EQ(other.findByPath(path({kAccount, "buddies"})).element, nullptr);
}

TEST_F(StoreTest, ListEntryEventsOfTheAccountReachTheVariant) {
  auto store = make(false);
  store->setPresence(&presence);
  events.clear();
  Presence::OwnedTree more(new kivo::xml::tree);
  kivo::xml::parse(*more,
                   "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"><list name=\"buddies\">"
                   "<entry uri=\"sip:bob@example.com\"/><entry uri=\"sip:carol@example.com\"/></list>"
                   "</resource-lists>");
  Presence::OwnedTree copy(new kivo::xml::tree(*more));
  presence.processResourceLists(kAccount, std::move(more));
  presence.processResourceLists("acc-2", std::move(copy));  // another account: ignored
  EXPECT_EQ(events, (std::vector<std::string>{"created /acc-1/buddies/sip:carol@example.com sip:carol@example.com"}));
  events.clear();
  store->presenceListEntryCreated(path({kAccount}));                      // only the account
  store->presenceListEntryCreated(path({kAccount, "buddies", "sip:x@y"}));  // unknown element
  store->presenceListEntryDeleted(path({"acc-2", "buddies"}));
  store->presenceListEntryDeleted(path({kAccount, "buddies"}));
  store->presenceWatcherChanged("acc-2", "sip:w@example.com");
  store->presenceWatcherChanged(kAccount, "sip:w@example.com");
  EXPECT_EQ(events, (std::vector<std::string>{"deleted /acc-1/buddies", "watcher none"}));
}

TEST_F(StoreTest, FindNodeByPath) {
  writeFile(file,
            "<ResourceListsData><resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\">"
            "<list name=\"Friends\"><entry uri=\"sip:carol@example.com\"/><list name=\"inner\">"
            "<external anchor=\"http://x/y\"/></list></list></resource-lists></ResourceListsData>");
  auto store = make();
  store->setPresence(&presence);
  struct Case {
    Path p;
    const char* name;  // null: a miss
    const char* selector;
  };
  const Case cases[] = {
      {path({kAccount}), "resource-lists", "/resource-lists"},
      {path({kAccount, "friends"}), "list", "/resource-lists/list%5b@name=%22Friends%22%5d"},
      {path({kAccount, "FRIENDS", "SIP:carol@example.com"}), "entry", nullptr},
      {path({kAccount, "friends", "inner", "http://x/y"}), "external", nullptr},
      {path({kAccount, "nobody"}), nullptr, ""},
      {path({kAccount, "friends", "sip:carol@example.com", "below"}), nullptr, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(Presence::ListEntry::text(k.p).view()));
    NodeRef r = store->findNode(k.p, k.p.size());
    if (!k.name) {
      EXPECT_EQ(r.node, nullptr);
      EXPECT_EQ(r.parent, nullptr);
      EXPECT_EQ(r.index, 0);
      EXPECT_TRUE(r.selector.empty());
      continue;
    }
    ASSERT_NE(r.node, nullptr);
    EXPECT_EQ(std::string(r.node->name.view()), k.name);
    EXPECT_EQ(r.parent == nullptr, k.p.size() == 1);
    if (r.parent) EXPECT_EQ(&r.parent->child(r.index), r.node);
    if (k.selector) EXPECT_EQ(std::string(r.selector.view()), k.selector);
  }
}

TEST(ResourceListsHelpers, ListNameFromNodeSelector) {
  const struct {
    const char* selector;
    const char* name;
  } cases[] = {
      {"/resource-lists/list%5B@name=%22a%22%5D/list%5B@name=%22b%22%5D/entry%5B@uri=%22sip:x%22%5D", "b"},
      {"/resource-lists/list[@name=\"a\"]", "a"},
      {"/resource-lists/entry%5B@uri=%22sip:x%22%5D", ""},
      {"/resource-lists/list%5B@name=%22unfinished", ""},
      {"", ""},
  };
  for (const auto& k : cases)
    EXPECT_EQ(std::string(ResourceLists::listNameFromNodeSelector(k.selector).view()), k.name) << k.selector;
}

TEST(ResourceListsHelpers, ElementTests) {
  kivo::xml::tree root("resource-lists");
  root.add("entry");
  root.add("list").attributes.set("name", kivo::string_ref("Buddies"));
  root.add("resource-lists").attributes.set("name", kivo::string_ref("other"));
  EXPECT_EQ(ResourceLists::indexOfListByName(root, "buddies"), 1);
  EXPECT_EQ(ResourceLists::indexOfListByName(root, "OTHER"), 2);
  EXPECT_EQ(ResourceLists::indexOfListByName(root, "buddie"), 3);
  kivo::xml::tree entry("entry");
  EXPECT_FALSE(ResourceLists::startsWithDisplayName(entry));
  entry.add("display-name", "Bob");
  EXPECT_TRUE(ResourceLists::startsWithDisplayName(entry));
  EXPECT_TRUE(ResourceLists::isDisplayName(entry.child(0)));
  EXPECT_TRUE(ResourceLists::isExternal(kivo::xml::tree("external")));
  EXPECT_FALSE(ResourceLists::isExternal(entry));
}

}  // namespace

namespace {

// The account's service status starts synchronisation (a GET of the whole
// resource-lists document queued and sent) and stops it again.
TEST_F(StoreTest, ServiceStatusStartsAndStopsXcapSynchronisation) {
  for (const bool configured : {false, true}) {
    SCOPED_TRACE(configured);
    Settings s;
    s.accountId = kAccount;
    if (configured) {
      s.resourceListsXcap.reset(new ResourceLists::Storage::XcapSettings);
      s.resourceListsXcap->root = "http://127.0.0.1:9/xcap-root";
      s.resourceListsXcap->auid = "resource-lists";
      s.resourceListsXcap->xui = "sip:alice@example.com";
      s.resourceListsXcap->document = "index";
    }
    std::unique_ptr<Store> held = makeWith(std::move(s));
    Store& store = *held;
    Presence p("P");
    store.setPresence(&p);
    Store::XcapDocument& d = store.document(Store::ResourceListsDoc);
    EXPECT_FALSE(d.storage);  // closed at start
    p.setTupleStatus(kAccount, 0, "sip:alice@example.com");
    p.ownPresenceChanged();
    ASSERT_TRUE(http_test::pump_until([&] { return p.basicStatus(kAccount) == 0; }, 20000));
    store.presenceMyPresenceChanged();
    EXPECT_EQ(bool(d.storage), configured);
    if (configured) {
      ASSERT_EQ(d.queue.size(), 1u);
      EXPECT_EQ(d.queue.front()->kind, ResourceLists::Storage::XcapRequest::Get);
      EXPECT_TRUE(d.queue.front()->nodeSelector.empty());
      EXPECT_EQ(d.storage->state(), ResourceLists::Storage::XcapStorage::Busy);
      // A second open status starts nothing new.
      store.presenceMyPresenceChanged();
      EXPECT_EQ(d.queue.size(), 1u);
    }
    p.setTupleStatus(kAccount, 1, "sip:alice@example.com");
    store.presenceMyPresenceChanged();
    EXPECT_FALSE(d.storage);
    EXPECT_TRUE(d.queue.empty());
  }
}

}  // namespace

#pragma once
// A resource-lists store whose three XCAP clients send to a scripted
// server: every request is recorded, and the test answers the one in
// flight of a document when it chooses. The store, its presence object and
// their messages run on a loop in virtual time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Presence.h"
#include "ResourceLists_Storage.h"
#include "kivo_net_communicator2.h"
#include "platform/clock.h"
#include "sip_channel_support.h"

namespace rl_test {

using ResourceLists::Storage::Store;
using ResourceLists::Storage::XcapRequest;
using ResourceLists::Storage::XcapStorage;

constexpr const char* kAccount = "acc-1";
constexpr const char* kRoot = "http://xcap.example.com/xcap-root";
constexpr const char* kXui = "sip:alice@example.com";

// "GET <slot>", "PUT <slot> <selector> <content type> <query>\n<body>",
// "DELETE <slot> <selector> <query>"; slots are "rl", "pr", "rls".
struct Sent {
  int32_t slot;
  XcapRequest request;
  std::string text() const;
};

struct ScriptedXcap : XcapStorage::Exchange {
  std::vector<Sent> sent;
  void send(XcapStorage& storage, const XcapRequest& request) override;
  // The texts of the requests sent since the last take (of one document
  // only, when given).
  std::vector<std::string> take(int32_t slot = -1);
  size_t taken = 0;
};

struct StoreOptions {
  int32_t variant = 0;
  bool resourceListsXcap = true;
  bool presRulesXcap = true;
  bool rlsServicesXcap = true;
  std::string listName = "buddies";
  std::string listUri = "sip:alice-buddies@example.com";
  std::string localFile;  // empty: none
};

class Fixture {
 public:
  explicit Fixture(const StoreOptions& options = {});
  ~Fixture();

  // The account's service opens: the resource-lists GET goes out.
  void open();
  // Answers the request in flight of the document; runs what is due.
  void answer(int32_t slot, int status, const std::string& body = "");
  // The request in flight did not go through.
  void fail(int32_t slot);
  void run() { loop->run(); }
  void runFor(int64_t ms) { loop->run_for(ms); }
  bool busy(int32_t slot);
  // Brings all three documents in step with the server's texts (empty:
  // answered 404, then created).
  void sync(const std::string& lists, const std::string& rules, const std::string& services);
  std::string listsText();
  Presence::ListEntry::Path path(std::initializer_list<const char*> items) const;

  platform::scoped_virtual_time vt;
  sip_channel_test::fake_dispatcher* loop;
  kivo::shared_ptr<kivo::message::dispatcher> route;
  kivo::network::communicator2 comm;
  ScriptedXcap server;
  std::unique_ptr<Presence> presence;
  std::unique_ptr<Store> store;
};

const char* slotName(int32_t slot);
// xmllint finds the text well formed with every prefix declared (true when
// xmllint is not installed).
bool xmllintClean(const std::string& xml);
// Parses, or fails the test.
kivo::xml::tree parsed(const std::string& text);

}  // namespace rl_test

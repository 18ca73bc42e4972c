// The busy lamp field against a python3 XSI server: reading both lists,
// merging local additions and removals into a fresh read and writing the
// result, the re-read of users without details, and failures that stop the
// synchronisation until the owner restarts it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Broadsoft_Xsi_Client.h"
#include "kivo_xml_parser.h"
#include "xsi_support.h"

namespace {

using Broadsoft::Xsi::Blf;

const std::string listPath = xsi_test::userPath("/services/BusyLampField");
const std::string availablePath = listPath + "/AvailableUsers";

std::string user(const std::string& id, const std::string& extra = "") {
  return "<userDetails><userId>" + id + "</userId>" + extra + "</userDetails>";
}
std::string listDocument(const std::string& users, const std::string& uri = "sip:blf@example.com") {
  return "<BusyLampField xmlns=\"http://schema.broadsoft.com/xsi\">" +
         (uri.empty() ? "" : "<listURI>" + uri + "</listURI>") + "<monitoredUserList>" + users +
         "</monitoredUserList></BusyLampField>";
}

std::vector<std::string> ids(const Blf::Users& users) {
  std::vector<std::string> out;
  for (const auto& u : users) out.push_back(xsi_test::text(u.userId.ref()));
  return out;
}
std::vector<std::string> texts(const kivo::array<kivo::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(xsi_test::text(s.ref()));
  return out;
}
std::string details(const Blf::User& u) {
  std::string out;
  for (const auto& d : u.details) out += xsi_test::text(d.name.ref()) + "=" + xsi_test::text(d.value.ref()) + ";";
  return out;
}
kivo::array<kivo::string> idList(std::initializer_list<const char*> list) {
  kivo::array<kivo::string> out;
  for (const char* s : list) out.push_back(kivo::string(kivo::string_ref(s)));
  return out;
}
std::vector<std::string> sent(const xsi_test::FakeXsi& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
  return out;
}

TEST(XsiBlf, UserIdsCompareByUserPartWhenOneHasNoDomain) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"bob", "BOB@example.com", 0},
      {"bob@a.com", "bob@b.com", -1},
      {"Bob@A.com", "bob@a.com", 0},
      {"bo", "bob", -1},
      {"carol", "bob", 1},
      {"a@b@c", "a", 1},  // the user part ends at the last "@"
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Blf::compareUserIds(k.a, k.b), k.order) << k.a << " " << k.b;
    EXPECT_EQ(Blf::compareUserIds(k.b, k.a), -k.order) << k.b << " " << k.a;
  }
}

TEST(XsiBlf, UsersAreReadWithTheirDetailsAtAnyDepth) {
  kivo::xml::tree root;
  ASSERT_TRUE(kivo::xml::parse(
      root, kivo::string_ref(("<AvailableUsers>" +
                              user("carol@x", "<lastName>C</lastName><additionalDetails><Extension>12</Extension>"
                                              "<additionalDetails><LASTNAME>Deep</LASTNAME></additionalDetails>"
                                              "</additionalDetails>") +
                              user("alice@x") + "<userDetails><lastName>no id</lastName></userDetails>" +
                              "<userDetails><userId></userId></userDetails>" + user("Alice@X", "<lastName>dup</lastName>") +
                              "<other>" + user("zed") + "</other></AvailableUsers>")
                                 .c_str())));
  const Blf::Users users = Blf::readUsers(root);
  EXPECT_EQ(ids(users), (std::vector<std::string>{"alice@x", "carol@x"}));
  EXPECT_EQ(details(users[1]), "userId=carol@x;lastName=Deep;Extension=12;");
  EXPECT_EQ(xsi_test::text(Blf::extension(users[1])), "12");
  EXPECT_EQ(Blf::findByExtension(users, "12"), 1);
  EXPECT_EQ(Blf::findByExtension(users, "1"), 2);
}

struct BlfFixture {
  xsi_test::FakeXsi server;
  xsi_test::Fixture f;
  std::vector<int> states;
  explicit BlfFixture(int delay_ms = 0) : server("", delay_ms) {}
  void make(bool readAvailable = true) {
    auto s = xsi_test::settingsFor(server.url());
    s.readAvailableUsers = readAvailable;
    f.make(s);
    watch();
  }
  void watch() {
    blf().stateNotification().set(kivo::make_fun_message(KIVO_HERE, [this] {
      states.push_back(blf().state());
      watch();
    }));
  }
  Blf& blf() { return f.client->blf; }
  // No request in flight, and a moment for anything still posted.
  bool settled() {
    const bool idle = xsi_test::waitFor([&] { return !blf().requestInFlight(); });
    xsi_test::waitFor([] { return false; }, 150);
    return idle && !blf().requestInFlight();
  }
};

TEST(XsiBlf, StartReadsTheAvailableUsersThenTheList) {
  BlfFixture b;
  REQUIRE_SERVER(b.server);
  b.server.script("GET", availablePath, {{200, "<AvailableUsers>" + user("bob") + user("amy") + "</AvailableUsers>"}});
  b.server.script("GET", listPath, {{200, listDocument(user("bob", "<extension>7</extension>"))}});
  b.make();
  int availableNotes = 0;
  b.blf().availableUsersNotification().set(kivo::make_fun_message(KIVO_HERE, [&] { ++availableNotes; }));
  b.blf().start();
  EXPECT_EQ(b.blf().state(), Blf::Loading);
  ASSERT_TRUE(xsi_test::waitFor([&] { return b.blf().state() == Blf::Ready; }));
  ASSERT_TRUE(b.settled());
  EXPECT_EQ(sent(b.server), (std::vector<std::string>{"GET " + availablePath, "GET " + listPath}));
  EXPECT_EQ(ids(b.blf().availableUsers()), (std::vector<std::string>{"amy", "bob"}));
  EXPECT_EQ(availableNotes, 1);
  EXPECT_EQ(xsi_test::text(b.blf().listUri().ref()), "sip:blf@example.com");
  EXPECT_EQ(ids(b.blf().monitoredUsers()), (std::vector<std::string>{"bob"}));
  EXPECT_EQ(b.states, (std::vector<int>{Blf::Loading, Blf::Ready}));

  b.blf().stop();
  EXPECT_EQ(b.blf().state(), Blf::Idle);
  EXPECT_TRUE(b.blf().monitoredUsers().empty());
  EXPECT_TRUE(b.blf().availableUsers().empty());
  EXPECT_TRUE(b.blf().listUri().empty());
}

TEST(XsiBlf, AnAdditionDuringTheReadIsMergedWrittenAndReadBack) {
  BlfFixture b(200);
  REQUIRE_SERVER(b.server);
  b.server.script("GET", listPath,
                  {{200, listDocument(user("amy@x", "<extension>1</extension>") + user("AMY@x"))},
                   {200, listDocument(user("amy@x", "<extension>1</extension>") + user("bob@x", "<extension>2</extension>"))}});
  b.server.script("PUT", listPath, {{204, ""}});
  b.make(false);
  b.blf().start();
  ASSERT_TRUE(xsi_test::waitFor([&] { return b.server.requests().size() == 1; }));
  b.blf().addUsers(idList({"bob@x"}));
  EXPECT_EQ(ids(b.blf().monitoredUsers()), (std::vector<std::string>{"bob@x"})) << "the list changes at once";
  EXPECT_EQ(texts(b.blf().pendingAdditions()), (std::vector<std::string>{"bob@x"}));
  ASSERT_TRUE(xsi_test::waitFor([&] { return b.server.requests().size() == 3; }));
  ASSERT_TRUE(b.settled());
  const auto requests = b.server.requests();
  EXPECT_EQ(sent(b.server), (std::vector<std::string>{"GET " + listPath, "PUT " + listPath, "GET " + listPath}));
  EXPECT_EQ(requests[1].body,
            "<BusyLampField\n"
            "  xmlns=\"http://schema.broadsoft.com/xsi\"\n"
            "  xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
            "    <listURI>sip:blf@example.com</listURI>\n"
            "    <monitoredUserList>\n"
            "      <userDetails>\n"
            "        <userId>amy@x</userId>\n"
            "      </userDetails>\n"
            "      <userDetails>\n"
            "        <userId>bob@x</userId>\n"
            "      </userDetails>\n"
            "    </monitoredUserList>\n"
            "</BusyLampField>\n");
  EXPECT_TRUE(xsi_test::wellFormed(requests[1].body));
  EXPECT_EQ(ids(b.blf().monitoredUsers()), (std::vector<std::string>{"amy@x", "bob@x"}));
  EXPECT_EQ(details(b.blf().monitoredUsers()[1]), "userId=bob@x;extension=2;");
  EXPECT_TRUE(b.blf().pendingAdditions().empty());
  EXPECT_EQ(b.blf().state(), Blf::Ready);

  // The last read installed the trigger: a removal now reads, merges and writes.
  b.blf().removeUsers(idList({"amy@x"}));
  ASSERT_TRUE(xsi_test::waitFor([&] { return b.server.requests().size() == 5; }));
  const auto more = b.server.requests();
  EXPECT_EQ(more[3].method, "GET");
  EXPECT_EQ(more[4].method, "PUT");
  EXPECT_EQ(more[4].body.find("amy@x"), std::string::npos);
  EXPECT_NE(more[4].body.find("bob@x"), std::string::npos);
}

TEST(XsiBlf, AnEmptyListUriIsLeftOutAndAnEmptyListIsWrittenEmpty) {
  BlfFixture b;
  REQUIRE_SERVER(b.server);
  b.server.script("GET", listPath, {{200, listDocument(user("amy", "<a>1</a>"), "")}});
  b.server.script("PUT", listPath, {{204, ""}});
  b.make(false);
  b.blf().start();
  ASSERT_TRUE(xsi_test::waitFor([&] { return b.blf().state() == Blf::Ready; }));
  ASSERT_TRUE(b.settled());
  b.blf().removeUsers(idList({"amy"}));
  ASSERT_TRUE(xsi_test::waitFor([&] { return b.server.requests().size() == 3; }));
  ASSERT_TRUE(b.settled());
  const auto requests = b.server.requests();
  EXPECT_EQ(requests[2].method, "PUT");
  EXPECT_EQ(requests[2].body,
            "<BusyLampField\n"
            "  xmlns=\"http://schema.broadsoft.com/xsi\"\n"
            "  xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
            "    <monitoredUserList/>\n"
            "</BusyLampField>\n");
  EXPECT_EQ(b.blf().state(), Blf::Ready);
  EXPECT_EQ(b.server.requests().size(), 3u) << "no user lacks details: no read after the write";
}

TEST(XsiBlf, AFailureStopsTheSynchronisationUntilARestart) {
  struct Case {
    const char* name;
    xsi_test::Answer available;
    xsi_test::Answer list;
  };
  const Case cases[] = {
      {"available users refused", {403, ""}, {200, listDocument("")}},
      {"available users under a wrong root", {200, listDocument("")}, {200, listDocument("")}},
      {"list not XML", {200, "<AvailableUsers/>"}, {200, "<BusyLampField>"}},
      {"list under a wrong root", {200, "<AvailableUsers/>"}, {200, "<AvailableUsers/>"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    BlfFixture b;
    REQUIRE_SERVER(b.server);
    b.server.script("GET", availablePath, {k.available});
    b.server.script("GET", listPath, {k.list});
    b.make();
    b.blf().start();
    ASSERT_TRUE(xsi_test::waitFor([&] { return b.blf().state() == Blf::Failed; }));
    const size_t before = b.server.requests().size();
    b.blf().addUsers(idList({"bob"}));
    ASSERT_TRUE(b.settled());
    EXPECT_EQ(b.server.requests().size(), before) << "additions stay pending and start nothing";
    EXPECT_EQ(texts(b.blf().pendingAdditions()), (std::vector<std::string>{"bob"}));
  }
}

TEST(XsiBlf, AFailedWriteWhileReadyWithdrawsTheTrigger) {
  BlfFixture b;
  REQUIRE_SERVER(b.server);
  b.server.script("GET", listPath, {{200, listDocument(user("amy", "<e>1</e>"))}});
  b.server.script("PUT", listPath, {{500, ""}});
  b.make(false);
  b.blf().start();
  ASSERT_TRUE(xsi_test::waitFor([&] { return b.blf().state() == Blf::Ready; }));
  ASSERT_TRUE(b.settled());
  b.blf().addUsers(idList({"bob", "carl"}));
  ASSERT_TRUE(xsi_test::waitFor([&] { return b.blf().state() == Blf::Failed; }));
  b.blf().removeUsers(idList({"bob"}));
  EXPECT_EQ(texts(b.blf().pendingAdditions()), (std::vector<std::string>{}));
  b.blf().addUsers(idList({"dora"}));
  ASSERT_TRUE(b.settled());
  EXPECT_EQ(sent(b.server), (std::vector<std::string>{"GET " + listPath, "GET " + listPath, "PUT " + listPath}));
  EXPECT_EQ(texts(b.blf().pendingRemovals()), (std::vector<std::string>{"bob"}));
  EXPECT_EQ(texts(b.blf().pendingAdditions()), (std::vector<std::string>{"dora"}));
  EXPECT_EQ(ids(b.blf().monitoredUsers()), (std::vector<std::string>{"amy", "carl", "dora"}));
  EXPECT_EQ(b.states, (std::vector<int>{Blf::Loading, Blf::Ready, Blf::Failed}));

  // The owner's restart: stop, install its message again, start.
  b.server.script("PUT", listPath, {{204, ""}});
  b.blf().stop();
  EXPECT_TRUE(b.blf().pendingAdditions().empty());
  b.watch();
  b.blf().start();
  ASSERT_TRUE(xsi_test::waitFor([&] { return b.blf().state() == Blf::Ready; }));
  EXPECT_EQ(ids(b.blf().monitoredUsers()), (std::vector<std::string>{"amy"}));
}

}  // namespace

// The XCAP client of one document against a scripted HTTP server on
// loopback: the request line, fields and body it sends, 100 Continue, the
// digest retry (its response value checked with OpenSSL's MD5), a second
// challenge with the same nonce, bodies ended by the connection or cut
// short, and the node selectors the store builds.
#include <gtest/gtest.h>
#include <openssl/md5.h>

#include <string>
#include <vector>

#include "ResourceLists_XcapStorage.h"
#include "http_support.h"

using namespace http_test;
using ResourceLists::Storage::XcapRequest;
using ResourceLists::Storage::XcapSettings;
using ResourceLists::Storage::XcapStorage;

namespace {

std::string md5hex(const std::string& s) {
  unsigned char d[16];
  MD5(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (unsigned char c : d) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

// A parameter of a Digest Authorization value ("" when absent).
std::string param(const std::string& value, const std::string& name) {
  size_t at = value.find(" " + name + "=");
  if (at == std::string::npos) at = value.find("," + name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  if (value[at] == '"') return value.substr(at + 1, value.find('"', at + 1) - at - 1);
  return value.substr(at, value.find_first_of(", ", at) - at);
}

struct Fixture {
  comm_fixture c;
  XcapSettings settings;
  std::unique_ptr<XcapStorage> storage;
  std::vector<int32_t> seen;  // states at each notification

  explicit Fixture(const scripted_server& server) {
    settings.user = "alice";
    settings.password = "secret";
    settings.root = server.url("/xcap-root").c_str();
    settings.auid = "resource-lists";
    settings.xui = "sip:alice@example.com";
    settings.document = "index";
    settings.userAgent = "Softphone/1.0";
    storage = std::make_unique<XcapStorage>(c.comm, "acc-1", settings, "Store");
    arm();
  }
  void arm() {
    storage->stateMessage().set(kivo::make_fun_message(KIVO_HERE, [this] {
      seen.push_back(storage->state());
      arm();
    }));
  }
  // Starts the request, pumps until Done has been seen, and hands the
  // storage back to Idle as the store does.
  kivo::auto_ptr<XcapStorage::Result> run(const XcapRequest& r) {
    const size_t before = seen.size();
    storage->start(r);
    EXPECT_TRUE(pump_until([&] { return seen.size() > before && seen.back() == XcapStorage::Done; }, 20000));
    kivo::auto_ptr<XcapStorage::Result> result = storage->takeResult();
    storage->setState(XcapStorage::Idle);
    EXPECT_TRUE(pump_until([&] { return seen.back() == XcapStorage::Idle; }, 20000));
    return result;
  }
};

std::string bodyOf(const XcapStorage::Result& r) {
  return std::string(reinterpret_cast<const char*>(r.response->body.data()), size_t(r.response->body.count()));
}

TEST(XcapStorage, AGetOfTheWholeDocumentAndAPutOfAnElement) {
  scripted_server server({{"HTTP/1.1 200 OK\r\nContent-Type: application/resource-lists+xml\r\nContent-Length: 5\r\n\r\n<a/>\n"},
                          {"HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"},
                          {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
                          {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  if (!server.running()) GTEST_SKIP() << "python3 is not installed";
  Fixture f(server);
  kivo::auto_ptr<XcapStorage::Result> r = f.run(XcapRequest::makeGet());
  ASSERT_TRUE(r && r->response);
  EXPECT_EQ(std::string(r->response->status_code.view()), "200");
  EXPECT_EQ(bodyOf(*r), "<a/>\n");
  EXPECT_EQ(f.seen, (std::vector<int32_t>{XcapStorage::Busy, XcapStorage::Done, XcapStorage::Idle}));

  kivo::string selector("/resource-lists");
  kivo::xml::tree list(kivo::string_ref("list"));
  list.attributes.set("name", "my friends");
  ResourceLists::appendNodeSelectorStep(selector, list);
  f.run(XcapRequest::makePut(selector.ref(), "application/xcap-el+xml", "<list name=\"my friends\"/>",
                             "xmlns(rl=urn:ietf:params:xml:ns:resource-lists)"));
  // No content type: the body stays home. A query without a selector too.
  f.run(XcapRequest::makePut("", "", "ignored", "xmlns(x=y)"));
  f.run(XcapRequest::makeDelete("/resource-lists/list%5b@name=%22a%22%5d/@name", ""));

  const std::vector<std::string> sent = server.requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].substr(0, sent[0].find("\r\n")),
            "GET /xcap-root/resource-lists/users/sip:alice@example.com/index HTTP/1.1");
  EXPECT_EQ(field_of(sent[0], "Content-Length"), "0");
  EXPECT_EQ(field_of(sent[0], "Content-Type"), "");
  EXPECT_EQ(field_of(sent[0], "User-Agent"), "Softphone/1.0");
  EXPECT_EQ(field_of(sent[0], "Authorization"), "");
  EXPECT_EQ(sent[1].substr(0, sent[1].find("\r\n")),
            "PUT /xcap-root/resource-lists/users/sip:alice@example.com/index/~~/resource-lists/"
            "list%5b@name=%22my%20friends%22%5d?xmlns(rl=urn:ietf:params:xml:ns:resource-lists) HTTP/1.1");
  EXPECT_EQ(field_of(sent[1], "Content-Type"), "application/xcap-el+xml");
  EXPECT_EQ(sent[1].substr(sent[1].find("\r\n\r\n") + 4), "<list name=\"my friends\"/>");
  EXPECT_EQ(sent[2].substr(0, sent[2].find("\r\n")), "PUT /xcap-root/resource-lists/users/sip:alice@example.com/index HTTP/1.1");
  EXPECT_EQ(field_of(sent[2], "Content-Length"), "0");
  EXPECT_EQ(sent[2].substr(sent[2].find("\r\n\r\n") + 4), "");
  EXPECT_EQ(sent[3].substr(0, sent[3].find(" ")), "DELETE");
}

TEST(XcapStorage, ADigestChallengeIsAnsweredOnceAndARepeatedNonceEndsIt) {
  const std::string challenge =
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"xcap.example.com\", nonce=\"n1\", qop=\"auth\"\r\n"
      "Content-Length: 0\r\n\r\n";
  scripted_server server({{"HTTP/1.1 100 Continue\r\n\r\n" + challenge},
                          {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
                          {challenge},
                          {challenge}});
  if (!server.running()) GTEST_SKIP() << "python3 is not installed";
  Fixture f(server);
  kivo::auto_ptr<XcapStorage::Result> r = f.run(XcapRequest::makeGet());
  ASSERT_TRUE(r && r->response);
  EXPECT_EQ(bodyOf(*r), "ok");
  EXPECT_EQ(f.seen, (std::vector<int32_t>{XcapStorage::Busy, XcapStorage::Done, XcapStorage::Idle}))
      << "the retry stays Busy";
  std::vector<std::string> sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  const std::string auth = field_of(sent[1], "Authorization");
  ASSERT_EQ(auth.substr(0, 7), "Digest ");
  const std::string uri = "/xcap-root/resource-lists/users/sip:alice@example.com/index";
  EXPECT_EQ(param(auth, "uri"), uri);
  EXPECT_EQ(param(auth, "username"), "alice");
  const std::string ha1 = md5hex("alice:xcap.example.com:secret");
  const std::string ha2 = md5hex("GET:" + uri);
  EXPECT_EQ(param(auth, "response"),
            md5hex(ha1 + ":n1:" + param(auth, "nc") + ":" + param(auth, "cnonce") + ":auth:" + ha2));

  // The same nonce again, not stale: the 401 is the answer.
  f.seen.clear();
  r = f.run(XcapRequest::makeGet());
  ASSERT_TRUE(r && r->response);
  EXPECT_EQ(std::string(r->response->status_code.view()), "401");
  EXPECT_EQ(server.requests().size(), 4u) << "exactly one extra request";
}

TEST(XcapStorage, ABodyEndedByTheConnectionIsCompleteAndACutShortOneIsNone) {
  scripted_server server({{"HTTP/1.1 200 OK\r\n\r\nall of it", true},
                          {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nten bytes.", true}});
  if (!server.running()) GTEST_SKIP() << "python3 is not installed";
  Fixture f(server);
  kivo::auto_ptr<XcapStorage::Result> r = f.run(XcapRequest::makeGet());
  ASSERT_TRUE(r && r->response);
  EXPECT_EQ(bodyOf(*r), "all of it");
  r = f.run(XcapRequest::makeGet());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->response) << "cut short";
}

TEST(XcapStorage, AnOversizedDocumentEndsAsAnErrorAnswer) {
  const size_t size = size_t(XcapStorage::MaxResponseBytes) + 1024;
  scripted_server server({{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                           std::string(size, 'x')}});
  if (!server.running()) GTEST_SKIP() << "python3 is not installed";
  Fixture f(server);
  kivo::auto_ptr<XcapStorage::Result> r = f.run(XcapRequest::makeGet());
  ASSERT_TRUE(r && r->response);
  EXPECT_EQ(std::string(r->response->status_code.view()), "413");
  EXPECT_EQ(r->response->body.count(), 0);
}

TEST(XcapStorage, NodeSelectorSteps) {
  struct Case {
    const char* element;
    const char* attribute;
    const char* value;
    const char* step;
  };
  const Case cases[] = {
      {"resource-lists", "", "", "/resource-lists"},
      {"list", "name", "a b[c]\"d\"", "/list%5b@name=%22a%20b%5Bc%5D%22d%22%22%5d"},
      {"entry", "uri", "sip:bob@example.com", "/entry%5b@uri=%22sip:bob@example.com%22%5d"},
      {"display-name", "", "", "/display-name%5b1%5d"},
      {"external", "anchor", "http://x/y?z", "/external%5b@anchor=%22http:%2F%2Fx%2Fy%3Fz%22%5d"},
      {"other", "name", "ignored", "/other"},
  };
  for (const Case& c : cases) {
    kivo::xml::tree e{kivo::string_ref(c.element)};
    if (*c.attribute) e.attributes.set(c.attribute, c.value);
    kivo::string s;
    ResourceLists::appendNodeSelectorStep(s, e);
    EXPECT_EQ(std::string(s.view()), c.step) << c.element;
  }
  kivo::string s("/resource-lists");
  ResourceLists::appendPositionalStep(s, 3);
  EXPECT_EQ(std::string(s.view()), "/resource-lists/*%5b3%5d");
}

}  // namespace

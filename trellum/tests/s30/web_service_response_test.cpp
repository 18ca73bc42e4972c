// The web-service response: how a status and a body become the parsed
// forms, the success rules and the error message; the JSON and XML
// conversions; header lookups and the dump for error logs.
#include <gtest/gtest.h>

#include <string>

#include "WebServiceResponse.h"
#include "kivo_json_text.h"
#include "kivo_xml_parser.h"

namespace {

using Softphone::WebService::Response;

kivo::network::http::response header(const std::string& code, const std::string& type,
                                     std::vector<std::pair<std::string, std::string>> more = {}) {
  kivo::network::http::response h;
  h.status_code = code.c_str();
  h.reason = "Reason";
  if (!type.empty()) h.fields.push_back(kivo::string_pair("Content-Type", type.c_str()));
  for (const auto& f : more) h.fields.push_back(kivo::string_pair(f.first.c_str(), f.second.c_str()));
  return h;
}

Response make(const std::string& code, const std::string& type, const std::string& body,
              std::vector<std::pair<std::string, std::string>> more = {}) {
  return Response(header(code, type, std::move(more)), kivo::string(kivo::string_ref(body.data(), int32_t(body.size()))));
}

std::string json(const kivo::json::dict& d) { return std::string(kivo::json::write_dict(d).view()); }
std::string xml(const kivo::xml::tree& t) { return std::string(kivo::xml::tree::to_string(t).view()); }

TEST(WebServiceResponse, StatusAndBodyGiveTheFormsSuccessAndMessage) {
  const std::string long_body(200, 'x');
  struct row {
    const char* code;
    const char* type;
    std::string body;
    bool parsed, successful;
    std::string message, dict;
  } rows[] = {
      {"204", "", "", true, true, "", "{}"},
      {"304", "text/html", "", true, true, "", "{}"},
      {"500", "application/json", R"({"message":"quota exceeded","code":7})", true, false, "quota exceeded",
       R"({"code":7,"message":"quota exceeded"})"},
      {"500", "application/json", "{\"note\":\"" + long_body + "\"}", true, false, "", ""},
      // A number far beyond 31 digits in its six-decimals form.
      {"400", "application/json", R"({"message":1e40})", true, false,
       "10000000000000000303786028427003666890752.000000", ""},
      {"403", "application/json", R"({"message":true})", true, false, "1", ""},
      {"200", "text/json; charset=utf-8", R"({"a":1})", true, true, "", R"({"a":1})"},
      {"200", "application/hal+json", R"({"a":[1,2]})", true, true, "", R"({"a":[1,2]})"},
      // Only "json" and "hal+json" count: this is read as XML and fails.
      {"200", "application/problem+json", R"({"a":1})", false, false, R"({"a":1})", "{}"},
      {"200", "application/json", "[1,2]", false, false, "[1,2]", ""},
      {"200", "application/json", R"({"a":1} x)", false, false, R"({"a":1} x)", ""},
      {"404", "text/plain", "Not found", false, false, "Not found", "{}"},
      {"404", "text/plain", long_body, false, false, "", ""},
      {"400", "application/xml", "<error><message>bad number</message><n>1</n></error>", true, false, "bad number",
       R"({"message":"bad number","n":"1"})"},
      {"200", "", "<r a=\"1\"><b>x</b></r>", true, true, "", R"({"@a":"1","b":"x"})"},
      {"200", "application/x-www-form-urlencoded", "a=x+y&b=%41%42&a=2", true, true, "", R"({"a":"2","b":"AB"})"},
      {"200", "application/x-www-form-urlencoded", "a=1&b", false, false, "a=1&b", "{}"},
      {"200", "application/x-www-form-urlencoded", "a=1=2", false, false, "a=1=2", "{}"},
      {"302", "text/plain", "", true, false, "", "{}"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.code) + " " + r.type + " " + r.body.substr(0, 40));
    Response resp = make(r.code, r.type, r.body);
    EXPECT_EQ(resp.parsed, r.parsed);
    EXPECT_EQ(resp.isSuccessful(), r.successful);
    EXPECT_EQ(std::string(resp.message.view()), r.message);
    if (!r.dict.empty()) {
      EXPECT_EQ(json(resp.getDict()), r.dict);
    }
    EXPECT_EQ(&resp.getDict(), &resp.getDict());  // made once, then kept
  }

  Response not_modified = make("304", "", "");
  EXPECT_TRUE(not_modified.isNotModified());
  EXPECT_TRUE(not_modified.isSuccessful());
  Response empty = make("204", "", "");
  EXPECT_EQ(xml(empty.getXml()), "");

  kivo::error_stack errors;
  errors.push(3, kivo::network::http::error::domain(), KIVO_HERE, "Cannot connect");
  Response failed(std::move(errors));
  EXPECT_TRUE(failed.statusCode().empty());
  EXPECT_FALSE(failed.isSuccessCode());
  EXPECT_FALSE(failed.isSuccessful());
  EXPECT_FALSE(failed.parsed);
  EXPECT_EQ(failed.errors.size(), 1);
  EXPECT_EQ(json(failed.getDict()), "{}");

  // Moving keeps everything, the cached forms included.
  Response moved(std::move(not_modified));
  EXPECT_TRUE(moved.isNotModified());
}

TEST(WebServiceResponse, JsonAndXmlConvertIntoEachOther) {
  struct xml_row {
    const char* document;
    const char* dict;
  } to_json[] = {
      {"<r><item>1</item><item>2</item><other>x</other></r>", R"({"item":["1","2"],"other":"x"})"},
      {"<r><item>1</item><item>2</item><item><k>3</k></item></r>", R"({"item":["1","2",{"k":"3"}]})"},
      {"<single>just text</single>", R"({"single":"just text"})"},
      {"<r/>", "{}"},
      {"<r id=\"7\">text</r>", R"({"#text":"text","@id":"7"})"},
      // The text of an element that has children is dropped.
      {"<r>lost<a/></r>", R"({"a":{}})"},
      {"<dir><entry uid=\"1\"><name>A</name></entry><entry uid=\"2\"><name>B</name></entry></dir>",
       R"({"entry":[{"@uid":"1","name":"A"},{"@uid":"2","name":"B"}]})"},
  };
  for (const xml_row& r : to_json) {
    SCOPED_TRACE(r.document);
    Response resp = make("200", "application/xml", r.document);
    ASSERT_TRUE(resp.parsed);
    EXPECT_EQ(json(resp.getDict()), r.dict);
  }

  struct json_row {
    const char* document;
    const char* tree;
  } to_xml[] = {
      {R"({"@id":"7","#text":"hello","list":[1,2]})", R"(<root id="7">hello<list>1</list><list>2</list></root>)"},
      {R"({"m":[[1,2],3]})", "<root><m><#item>1</#item><#item>2</#item></m><m>3</m></root>"},
      // Attributes and "#text" take the six-decimals form, element text the shortest.
      {R"({"@v":1.5,"e":1.5,"b":true,"n":null,"o":{"x":-3}})",
       R"(<root v="1.500000"><b>1</b><e>1.5</e><n/><o><x>-3</x></o></root>)"},
  };
  for (const json_row& r : to_xml) {
    SCOPED_TRACE(r.document);
    Response resp = make("200", "application/json", r.document);
    ASSERT_TRUE(resp.parsed);
    EXPECT_EQ(xml(resp.getXml()), r.tree);
    EXPECT_EQ(&resp.getXml(), &resp.getXml());
  }

  // A form body reads as XML through its JSON form.
  Response form = make("200", "application/x-www-form-urlencoded", "token=a%2Bb&expires=10");
  EXPECT_EQ(xml(form.getXml()), "<root><expires>10</expires><token>a+b</token></root>");
}

TEST(WebServiceResponse, ConversionsStopAtTheNestingLimit) {
  // Bodies deeper than the readers' limit do not parse; trees built by hand
  // convert down to the limit and no further.
  std::string deep_json, deep_xml;
  for (int i = 0; i < 600; ++i) deep_json += "{\"a\":";
  deep_json += "1" + std::string(600, '}');
  for (int i = 0; i < 600; ++i) deep_xml += "<a>";
  for (int i = 0; i < 600; ++i) deep_xml += "</a>";
  EXPECT_FALSE(make("200", "application/json", deep_json).parsed);
  EXPECT_FALSE(make("200", "text/xml", deep_xml).parsed);

  kivo::xml::tree root(kivo::string_ref("r"));
  kivo::xml::tree* at = &root;
  for (int i = 0; i < 5000; ++i) at = &at->add("a");
  at->data = kivo::intern("bottom");
  kivo::json::object v = Response::xmlToJson(root);
  int depth = 0;
  for (const kivo::json::object* o = &v; o->kind() == kivo::json::dict_kind && o->get_dict().find("a"); ++depth)
    o = o->get_dict().find("a");
  EXPECT_EQ(depth, Response::max_depth);

  kivo::json::object nested;
  kivo::json::object* cur = &nested;
  for (int i = 0; i < 5000; ++i) cur = &cur->as_dict()["a"];
  cur->set_string("bottom");
  kivo::xml::tree out(kivo::string_ref("root"));
  Response::jsonToXml(out, nested);
  depth = 0;
  for (const kivo::xml::tree* t = &out; t->child_count() > 0; t = &t->child(0)) ++depth;
  EXPECT_EQ(depth, Response::max_depth);
}

TEST(WebServiceResponse, HeadersDatesAndDump) {
  const std::string body = std::string(128, 'b') + "TAIL";
  Response resp = make("503", "text/plain; charset=utf-8", body,
                       {{"content-length", "132"}, {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"X-A", "1"},
                        {"x-a", "2"}});
  ASSERT_NE(resp.getHeader("X-a"), nullptr);
  EXPECT_EQ(std::string(resp.getHeader("X-a")->view()), "1");
  EXPECT_EQ(resp.getHeader("X-B"), nullptr);
  EXPECT_EQ(resp.getLastModified(), 784111777u);
  EXPECT_EQ(std::string(resp.dump().view()), "--- http response ---\ncode: 503\ncontent-type: text/plain;charset=utf-8\n"
                                              "content-length: 132\nbody: " + std::string(128, 'b') + "\n---\n");

  struct row {
    const char* value;
    uint32_t unix;
  } dates[] = {{"Sun, 06 Nov 1994 08:49:37 GMT", 784111777u},
               {"2020-01-02T03:04:05+01:00", 1577930645u},
               {"yesterday", 0},
               {"", 0}};
  for (const row& r : dates) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(make("200", "", "", {{"Last-Modified", r.value}}).getLastModified(), r.unix);
  }
  EXPECT_EQ(make("200", "", "").getLastModified(), 0u);

  // Characters, not bytes: a multi-byte character is never cut.
  const std::string umlauts = [] {
    std::string s;
    for (int i = 0; i < 130; ++i) s += "\xC3\xA4";
    return s;
  }();
  const std::string dumped(make("500", "text/plain", umlauts).dump().view());
  EXPECT_NE(dumped.find("body: " + umlauts.substr(0, 256) + "\n---\n"), std::string::npos);
}

}  // namespace

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "json_python_support.h"
#include "kivo_bson.h"
#include "kivo_json_text.h"

using kivo::json::object;

namespace {

std::string hex(const kivo::array<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

object json(const char* text) {
  object v;
  EXPECT_TRUE(kivo::json::parse(text, v)) << text;
  return v;
}

std::string encoded(const object& v) {
  kivo::array<uint8_t> out;
  EXPECT_TRUE(kivo::bson::encode_dict(out, v));
  return hex(out);
}

bool decode(const std::vector<uint8_t>& bytes, object& out) {
  return kivo::bson::decode_dict(kivo::bytes_ref(bytes.data(), int32_t(bytes.size())), out);
}

std::string text(const object& v) { return std::string(kivo::json::write(v).view()); }

}  // namespace

TEST(Bson, EncodesAsPublished) {
  EXPECT_EQ(encoded(json("{\"a\":1}")), "0c0000001061000100000000");
  EXPECT_EQ(encoded(json("{}")), "0500000000");
  EXPECT_EQ(encoded(json("{\"x\":3000000000}")).substr(8, 2), "12");
  EXPECT_EQ(encoded(json("{\"x\":-2147483648}")).substr(8, 2), "10");
  EXPECT_EQ(encoded(json("{\"f\":1.0}")), "10000000016600000000000000f03f00");
  EXPECT_EQ(encoded(json("{\"b\":1,\"a\":2}")), encoded(json("{\"a\":2,\"b\":1}")));
  kivo::array<uint8_t> out;
  EXPECT_FALSE(kivo::bson::encode_dict(out, json("[1]")));
  EXPECT_EQ(out.size(), 0);
}

TEST(Bson, DecodesExtraTypesAndSkipsUnknownOnes) {
  object v;
  // An empty document, with trailing bytes that are ignored.
  ASSERT_TRUE(decode({5, 0, 0, 0, 0, 0xAA, 0xBB}, v));
  EXPECT_EQ(text(v), "{}");
  // Date-time 1700000000123 ms -> seconds; object id -> upper-case hex.
  ASSERT_TRUE(decode(unhex("1f000000"
                           "096400" "7b68e5cf8b010000"
                           "076f00" "0102030405060708090a0bfe"
                           "00"),
                     v));
  EXPECT_EQ(text(v), "{\"d\":1700000000,\"o\":\"0102030405060708090A0BFE\"}");
  // A binary element (0x05) becomes null and ends the document.
  ASSERT_TRUE(decode(unhex("1e000000" "10610001000000" "05620003000000" "00616263" "10630002000000" "00"), v));
  EXPECT_EQ(text(v), "{\"a\":1,\"b\":null}");
}

TEST(Bson, RejectsMalformedDocuments) {
  const char* bad[] = {
      "04000000",                      // length 4
      "0500000001",                    // last byte not 0
      "050000",                        // too short
      "0600000000",                    // length beyond the bytes
      "0c00000010610001000000",        // truncated
      "0800000010616200",              // name without its zero byte
      "0c0000000261000000000000",      // string length 0
      "0e00000002610002000000616200",  // string without its zero byte
      "0b00000001610000000000",        // truncated double
      "0d000000036100090000000000",    // nested document longer than its room
      "0a00000010610001000000",        // int32 running into the terminator
  };
  for (const char* h : bad) {
    object v;
    EXPECT_FALSE(decode(unhex(h), v)) << h;
  }
}

TEST(Bson, NestingIsLimited) {
  auto nested = [](int depth) {
    // depth documents, each holding the next under the key "a".
    std::vector<uint8_t> doc{5, 0, 0, 0, 0};
    for (int i = 1; i < depth; ++i) {
      std::vector<uint8_t> outer{0, 0, 0, 0, 3, 'a', 0};
      outer.insert(outer.end(), doc.begin(), doc.end());
      outer.push_back(0);
      const uint32_t n = uint32_t(outer.size());
      for (int k = 0; k < 4; ++k) outer[k] = uint8_t(n >> (8 * k));
      doc.swap(outer);
    }
    return doc;
  };
  object v;
  EXPECT_TRUE(decode(nested(kivo::bson::max_depth), v));
  EXPECT_FALSE(decode(nested(kivo::bson::max_depth + 1), v));
}

TEST(BsonPython, BytesEqualPythonEncoding) {
  const char* docs[] = {
      "{\"a\":1}",
      "{}",
      "{\"z\":null,\"t\":true,\"f\":false,\"i\":-5,\"big\":-9223372036854775808,\"max\":9223372036854775807}",
      "{\"s\":\"text \\u00e9\\ud83d\\ude00\",\"e\":\"\",\"d\":1.5e-300,\"neg\":-0.25}",
      "{\"list\":[1,\"two\",[3,[]],{\"k\":{}}],\"obj\":{\"b\":[null],\"a\":2.5}}",
  };
  std::string input;
  std::vector<std::string> ours;
  for (const char* d : docs) {
    const object v = json(d);
    input += text(v) + "\n";
    ours.push_back(encoded(v));
  }
  const std::string theirs = run_python(
      "import bson,json,sys,collections\n"
      "for line in open(sys.argv[1]):\n"
      "  print(bson.encode(json.loads(line,object_pairs_hook=collections.OrderedDict)).hex())\n",
      input);
  std::istringstream lines(theirs);
  std::string line;
  for (const auto& o : ours) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(o, line);
  }
}

TEST(BsonPython, PythonDocumentsDecodeEqual) {
  const std::string docs = run_python(
      "import bson,json,random\n"
      "random.seed(3)\n"
      "def val(d):\n"
      "  r=random.random()\n"
      "  if d>3 or r<0.4:\n"
      "    return random.choice([random.randrange(-2**63,2**63),random.randrange(-99,99),random.random()*1e10,"
      "None,True,False,''.join(chr(random.randrange(1,0xd7ff)) for _ in range(random.randrange(6)))])\n"
      "  if r<0.7: return [val(d+1) for _ in range(random.randrange(4))]\n"
      "  return {random.choice('abcdef')+str(i):val(d+1) for i in range(random.randrange(4))}\n"
      "for i in range(100):\n"
      "  doc={('k%d'%j):val(0) for j in range(random.randrange(5))}\n"
      "  print(bson.encode(doc).hex(), json.dumps(doc))\n",
      "");
  std::istringstream lines(docs);
  std::string line, ours;
  int n = 0;
  while (std::getline(lines, line)) {
    const size_t space = line.find(' ');
    object v;
    ASSERT_TRUE(decode(unhex(line.substr(0, space)), v)) << line;
    // Re-encoding gives Python's bytes when the keys were already sorted;
    // the values must match in every case.
    ours += line.substr(space + 1) + "\x1f" + text(v) + "\n";
    ++n;
  }
  ASSERT_EQ(n, 100);
  const std::string verdict = run_python(
      "import json,sys\n"
      "bad=0\n"
      "for line in open(sys.argv[1],encoding='utf-8'):\n"
      "  a,b=line.rstrip('\\n').split('\\x1f')\n"
      "  if json.loads(a)!=json.loads(b): bad+=1; print(a,b)\n"
      "print('bad',bad)\n",
      ours);
  EXPECT_EQ(verdict, "bad 0\n");
}

#include <cstdio>
#include <fstream>

TEST(Bson, FilesLoadAndSave) {
  const std::string name = ::testing::TempDir() + "/badges.bson";
  const kivo::string_ref path(name.data(), int32_t(name.size()));
  const object v = json("{\"count\":3,\"list\":[true,\"x\"]}");
  ASSERT_TRUE(kivo::bson::save(path, v));
  std::ifstream in(name, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.size(), size_t(encoded(v).size() / 2));
  object back;
  ASSERT_TRUE(kivo::bson::load(path, back));
  EXPECT_TRUE(back == v);
  // A value that is not a dict saves as an empty file, which does not load.
  ASSERT_TRUE(kivo::bson::save(path, json("[1]")));
  EXPECT_EQ(std::ifstream(name, std::ios::ate | std::ios::binary).tellg(), 0);
  EXPECT_FALSE(kivo::bson::load(path, back));
  std::remove(name.c_str());
  EXPECT_FALSE(kivo::bson::load(path, back));
}

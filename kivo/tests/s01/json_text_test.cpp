#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "json_python_support.h"
#include "kivo_json_text.h"
#include "test_print.h"

using kivo::json::object;

namespace {

using kivo_test::s;

bool read(const std::string& text, object& out, int32_t* consumed = nullptr) {
  return kivo::json::parse(kivo::string_ref(text.data(), int32_t(text.size())), out, consumed);
}

object value_of(const std::string& text) {
  object v;
  EXPECT_TRUE(read(text, v)) << text;
  return v;
}

}  // namespace

TEST(JsonReader, AcceptsAndRejects) {
  struct {
    const char* text;
    bool ok;
    const char* compact;  // our compact form of what was read
  } cases[] = {
      {"[1 2 ,3]", true, "[1,2,3]"},
      {"[1,]", false, nullptr},
      {"[,1]", false, nullptr},
      {"[]", true, "[]"},
      {"[1,,2]", false, nullptr},
      {"{\"a\":1,}", true, "{\"a\":1}"},
      {"{a:1}", false, nullptr},
      {"{\"a\":1 \"b\":2}", false, nullptr},
      {"{\"a\":1,\"a\":2}", true, "{\"a\":2}"},
      {"{\"a\":{\"x\":1},\"a\":{\"y\":2}}", true, "{\"a\":{\"y\":2}}"},
      {"TRUE", true, "true"},
      {"False", true, "false"},
      {"NULL", true, "null"},
      {"truex", false, nullptr},
      {"1e5", true, "100000.0"},
      {"1E+2", true, "100.0"},
      {"1.5e3", true, "1500.0"},
      {"1.5e+3", true, "1500.0"},
      {"-2.5E-3", true, "-0.0025"},
      {"1e", false, nullptr},
      {"1e+", false, nullptr},
      {"-0", true, "0"},
      {"9223372036854775807", true, "9223372036854775807"},
      {"-9223372036854775808", true, "-9223372036854775808"},
      {"9223372036854775808", false, nullptr},
      {"1.2.3", false, nullptr},
      // An exponent ends the digits a fraction may follow.
      {"1e5.5", false, nullptr},
      {"1E+5.25", false, nullptr},
      {"{\"a\":1e5.5}", false, nullptr},
      {"[1e5.5]", false, nullptr},
      {"1.5e5e5", false, nullptr},
      {"-", false, nullptr},
      // A failed number hands over to the literal null from where it stopped.
      {"-null", true, "null"},
      {"-NuLL", true, "null"},
      {"9223372036854775808null", true, "null"},
      {"[-null, 1]", true, "[null,1]"},
      {"{\"a\":-null}", true, "{\"a\":null}"},
      {"-nul", false, nullptr},
      {"- null", false, nullptr},
      {"-1null", false, nullptr},
      {"\"a\\qb\"", true, "\"ab\""},
      {"\"\\ud83d\\ude00\"", true, "\"\\uD83D\\uDE00\""},
      {"\"\\ude00\"", false, nullptr},
      {"\"\\ud83d\"", false, nullptr},
      {"\"\\u00e9\"", true, "\"\xC3\xA9\""},
      {"\"\\/\"", true, "\"/\""},
      {"  \t\r\n{\"k\" : [ ] }  ", true, "{\"k\":[]}"},
      {"\"unterminated", false, nullptr},
      {"", false, nullptr},
      {"\"bad \xff byte\"", true, "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& c : cases) {
    object v;
    const bool ok = read(c.text, v);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok && c.ok) {
      EXPECT_EQ(s(kivo::json::write(v)), c.compact) << c.text;
      if (std::string(c.compact) == "null") {
        EXPECT_TRUE(v.is_null()) << c.text;  // not a NaN float
      }
    }
  }
  object v;
  ASSERT_TRUE(read("1.5e3", v));
  EXPECT_EQ(v.kind(), kivo::json::float_kind);
  ASSERT_TRUE(read("1e5", v));
  EXPECT_EQ(v.kind(), kivo::json::float_kind);
  EXPECT_EQ(v.get_double(), 1e5);
  ASSERT_TRUE(read("-0", v));
  EXPECT_EQ(v.kind(), kivo::json::int_kind);
}

// After a failed element the array holds exactly the elements read before it.
TEST(JsonReader, FailedElementLeavesNoPlaceholder) {
  struct {
    const char* text;
    const char* kept;
  } cases[] = {
      {"[1,2,x]", "[1,2]"},
      {"[1 2 -]", "[1,2]"},
      {"[\"a\",\"unterminated", "[\"a\"]"},
      {"[1,[2,x]]", "[1]"},
      {"[1,{\"k\":x}]", "[1]"},
      {"[x]", "[]"},
      {"[[1],[2,]]", "[[1]]"},
  };
  for (const auto& c : cases) {
    kivo::json::array arr;
    EXPECT_FALSE(kivo::json::parse_array(c.text, arr)) << c.text;
    EXPECT_EQ(s(kivo::json::write_array(arr)), c.kept) << c.text;
    object v;
    v.as_array().append(object::from_int(0));
    EXPECT_FALSE(read(c.text, v)) << c.text;
    const std::string kept(c.kept);
    EXPECT_EQ(s(kivo::json::write(v)), kept == "[]" ? "[0]" : "[0," + kept.substr(1)) << c.text;
  }
}

TEST(JsonReader, NulByteFailsAnywhere) {
  const std::string texts[] = {std::string("[1,\0 2]", 7), std::string("\"a\0b\"", 5), std::string("1\0", 2),
                               std::string("{\"a\0\":1}", 8)};
  for (const auto& t : texts) {
    object v;
    EXPECT_FALSE(read(t, v));
  }
}

TEST(JsonReader, EntryPoints) {
  kivo::json::array arr;
  EXPECT_FALSE(kivo::json::parse_array(" [1]", arr));
  EXPECT_TRUE(kivo::json::parse_array("[1] ", arr));
  EXPECT_TRUE(kivo::json::parse_array("[2]", arr));
  EXPECT_EQ(arr.size(), 2);
  EXPECT_FALSE(kivo::json::parse_array("[]", arr));  // "[]" only into an empty array

  kivo::json::dict d;
  d.set("keep", object::from_int(1));
  d.set("a", object::from_int(1));
  EXPECT_TRUE(kivo::json::parse_dict(" {\"a\":2,\"b\":3}", d));
  EXPECT_EQ(s(kivo::json::write_dict(d)), "{\"a\":2,\"b\":3,\"keep\":1}");

  object v;
  v.as_array().append(object::from_int(0));
  EXPECT_TRUE(kivo::json::parse(" [1] ", v));
  EXPECT_EQ(s(kivo::json::write(v)), "[0,1]");

  int32_t consumed = 0;
  EXPECT_FALSE(kivo::json::parse("[\"\xC3\xA9\xC3\xA9\", x]", v, &consumed));
  EXPECT_EQ(consumed, 7);  // code points, not bytes: up to the x
}

TEST(JsonReader, NestingIsLimited) {
  auto nested = [](int depth, const char* open, const char* close) {
    std::string t;
    for (int i = 0; i < depth; ++i) t += open;
    t += "1";
    for (int i = 0; i < depth; ++i) t += close;
    return t;
  };
  object v;
  EXPECT_TRUE(read(nested(kivo::json::max_depth, "[", "]"), v));
  EXPECT_FALSE(read(nested(kivo::json::max_depth + 1, "[", "]"), v));
  std::string objects;
  for (int i = 0; i < kivo::json::max_depth; ++i) objects += "{\"k\":";
  EXPECT_TRUE(read(objects + "1" + std::string(kivo::json::max_depth, '}'), v));
  EXPECT_FALSE(read("{\"k\":" + objects + "1" + std::string(kivo::json::max_depth + 1, '}'), v));
  EXPECT_FALSE(read(std::string(1000000, '['), v));
}

TEST(JsonWriter, Forms) {
  object v;
  auto& d = v.as_dict();
  d.set("b", object());
  d["b"].as_array();
  d.set("a", object::from_int(1));
  EXPECT_EQ(s(kivo::json::write(std::as_const(v), "   ")), "{\n   \"a\" : 1,\n   \"b\" : [\n   ]\n}\n");
  EXPECT_EQ(s(kivo::json::write(v)), "{\"a\":1,\"b\":[]}");
  EXPECT_EQ(s(kivo::json::escape("a/b\"")), "a/b\\\"");
  EXPECT_EQ(s(kivo::json::escape("\xF0\x9F\x98\x80")), "\\uD83D\\uDE00");
  EXPECT_EQ(s(kivo::json::escape("\x01\x7f\b\f\n\r\t\\")), "\\u0001\x7f\\b\\f\\n\\r\\t\\\\");
}

TEST(JsonWriter, FloatsAreShortestAndReadBack) {
  struct {
    double v;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {1.0, "1.0"},
      {-2.5, "-2.5"},
      {1e21, "1e21"},
      {123456789012345678.0, "123456789012345680.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.000001, "0.000001"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    const kivo::string text = kivo::json::write(object::from_double(c.v));
    EXPECT_EQ(s(text), c.text);
    if (std::isfinite(c.v)) {
      object back = value_of(s(text));
      EXPECT_EQ(back.kind(), kivo::json::float_kind) << c.text;
      EXPECT_EQ(back.get_double(), c.v) << c.text;
    }
  }
}

TEST(JsonPython, OurTextParsesInPythonToTheSameValues) {
  // Values with every awkward part; Python reads our text, writes its own,
  // and we read that back: both readings must agree with the original.
  std::vector<object> values;
  values.push_back(value_of("{\"s\":\"quote \\\" back \\\\ slash / ctl \\u0001\\u001f tab\\t\","
                            "\"u\":\"\\u00e9\\u20ac\\ud83d\\ude00\",\"n\":null,\"t\":true,\"f\":false}"));
  values.push_back(value_of("[0,-1,9223372036854775807,-9223372036854775808,0.1,1e-7,5e-324,1.7976931348623157e308,"
                            "-0.0,123.456,1e300,[[[]]],{}]"));
  object invalid_utf8;
  invalid_utf8.as_dict().set("k\xff", object::from("\xc3(\xed\xa0\x80\x7f\xc0\xaf\xe0\x80\xaf\xf4\x90\x80\x80"));
  values.push_back(invalid_utf8);
  for (double d = 1e-12; d < 1e12; d *= 7.123) values.push_back(object::from_double(d / 3));

  std::string ours;
  for (const auto& v : values) ours += s(kivo::json::write(v)) + "\n" + s(kivo::json::write(v, "  ")) + "\x1e\n";
  const std::string back = run_python(
      "import json,sys\n"
      "data=open(sys.argv[1],encoding='utf-8').read().split('\\x1e\\n')[:-1]\n"
      "for chunk in data:\n"
      "  compact,pretty=chunk.split('\\n',1)\n"
      "  a=json.loads(compact); b=json.loads(pretty)\n"
      "  assert a==b, (a,b)\n"
      "  print(json.dumps(a))\n",
      ours);
  std::istringstream lines(back);
  std::string line;
  size_t i = 0;
  for (; std::getline(lines, line); ++i) {
    ASSERT_LT(i, values.size());
    object v;
    ASSERT_TRUE(read(line, v)) << line;
    // Invalid UTF-8 was written as U+FFFD, so compare with our own reading.
    object expected = value_of(s(kivo::json::write(values[i])));
    EXPECT_TRUE(v == expected) << line;
  }
  EXPECT_EQ(i, values.size()) << back;
}

TEST(JsonPython, PythonDocumentsReadBackEqual) {
  // Python generates random documents; we read each, write it compact and
  // indented, and Python compares our texts with its originals.
  const std::string docs = run_python(
      "import json,random,sys\n"
      "random.seed(7)\n"
      "def val(d):\n"
      "  r=random.random()\n"
      "  if d>4 or r<0.3:\n"
      "    c=random.randrange(7)\n"
      "    if c==0: return random.randrange(-2**63,2**63)\n"
      "    if c==1: return random.uniform(-1e6,1e6)*10**random.randrange(-300,300)\n"
      "    if c==2: return ''.join(chr(random.choice([random.randrange(1,0x80),random.randrange(0x80,0xd800),"
      "random.randrange(0xe000,0x110000)])) for _ in range(random.randrange(12)))\n"
      "    if c==3: return random.choice([True,False,None])\n"
      "    if c==4: return random.randrange(-1000,1000)\n"
      "    if c==5: return float(random.randrange(-5,5))\n"
      "    return random.random()\n"
      "  if r<0.65: return [val(d+1) for _ in range(random.randrange(5))]\n"
      "  return {''.join(random.choice('abcAB_\\u00e9') for _ in range(random.randrange(1,4))):val(d+1) for _ in range(random.randrange(5))}\n"
      "for i in range(300):\n"
      "  sys.stdout.write(json.dumps(val(0),ensure_ascii=bool(i%2),indent=(2 if i%3==0 else None))+'\\x1e')\n",
      "");
  std::string ours;
  int n = 0;
  size_t start = 0;
  for (size_t end; (end = docs.find('\x1e', start)) != std::string::npos; start = end + 1) {
    const std::string doc = docs.substr(start, end - start);
    object v;
    ASSERT_TRUE(read(doc, v)) << doc;
    ours += doc + "\x1f" + s(kivo::json::write(v)) + "\x1f" + s(kivo::json::write(std::as_const(v), "\t")) + "\x1e";
    ++n;
  }
  ASSERT_EQ(n, 300);
  const std::string verdict = run_python(
      "import json,sys\n"
      "data=open(sys.argv[1],encoding='utf-8').read().split('\\x1e')[:-1]\n"
      "bad=0\n"
      "def same(a,b):\n"
      "  if type(a)!=type(b): return False\n"
      "  if isinstance(a,list): return len(a)==len(b) and all(same(x,y) for x,y in zip(a,b))\n"
      "  if isinstance(a,dict): return a.keys()==b.keys() and all(same(a[k],b[k]) for k in a)\n"
      "  return a==b\n"
      "for chunk in data:\n"
      "  orig,compact,pretty=chunk.split('\\x1f')\n"
      "  o=json.loads(orig)\n"
      "  for t in (compact,pretty):\n"
      "    if not same(json.loads(t),o): bad+=1; print('mismatch',orig,t)\n"
      "print('bad',bad)\n",
      ours);
  EXPECT_EQ(verdict, "bad 0\n");
}

#include "kivo_base64.h"

TEST(Jwt, DecodesHeaderAndPayload) {
  auto b64 = [](const char* text) {
    kivo::string out;
    kivo::base64::encode_append(out, kivo::as_bytes(kivo::string_ref(text)), 1);
    while (!out.empty() && out.back() == '=') out.resize(out.length() - 1);
    return std::string(out.view());
  };
  const std::string header = b64("{\"alg\":\"HS256\",\"typ\":\"JWT\"}");
  const std::string payload = b64("{\"exp\":1700000000,\"sub\":\"\xC3\xA9\"}");
  struct {
    std::string token;
    int32_t result;
  } cases[] = {
      {header + "." + payload + "." + b64("sig"), 0},
      {header + "." + payload, 0},
      {header + "." + payload + ".", 0},
      {header + "." + payload + ".x.y", 2},
      {header, 2},
      {b64("[1]") + "." + payload, 2},
      {header + "." + payload + "!", 2},
      {header + "*." + payload, 2},
  };
  for (const auto& c : cases) {
    kivo::json::dict h;
    h.set("old", object::from_int(1));
    kivo::string p;
    EXPECT_EQ(kivo::jwt::decode(kivo::string_ref(c.token.data(), int32_t(c.token.size())), h, p), c.result) << c.token;
    if (c.result == 0) {
      EXPECT_EQ(s(kivo::json::write_dict(h)), "{\"alg\":\"HS256\",\"typ\":\"JWT\"}");
      kivo::json::dict claims;
      ASSERT_TRUE(kivo::json::parse_dict(p.ref(), claims));
      EXPECT_EQ(claims.get_int("exp").value(), 1700000000);
    } else {
      EXPECT_NE(h.find("old"), nullptr);
      EXPECT_TRUE(p.empty());
    }
  }
}

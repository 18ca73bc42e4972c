// The file-transfer attributes: selector, dates, range and quoted values.
#include <gtest/gtest.h>

#include "kivo_sdp.h"
#include "sdp_support.h"

namespace sdp = kivo::sdp;
using sdp_test::s;

namespace {
std::string text(const sdp::file_selector& f) {
  kivo::string out;
  f.append_text(out);
  return s(out);
}
const char* const hash40 = "72245FE8653DDAF371362F86D471913EE4A2CE2E";
const char* const hash_item = "hash:sha-1:72:24:5F:E8:65:3D:DA:F3:71:36:2F:86:D4:71:91:3E:E4:A2:CE:2E";
}  // namespace

TEST(SdpFileTransfer, QuotedValuesRoundTrip) {
  const std::string name = "my \"file\" % \xc3\xa9\r\n.txt";
  kivo::string quoted;
  sdp::append_quoted(quoted, kivo::string_ref(name.c_str()));
  EXPECT_EQ("\"my %22file%22 %25 %C3%A9.txt\"", s(quoted));
  kivo::string back;
  sdp::decode_value(back, quoted.ref());
  EXPECT_EQ("my \"file\" % \xc3\xa9.txt", s(back));
  kivo::string odd;
  sdp::decode_value(odd, "\"a%2Fb%zz%4\"");
  EXPECT_EQ("a/b%zz%4", s(odd));
  // A decoded name is data: separators stay as sent.
  sdp::file_selector f;
  ASSERT_TRUE(f.parse("name:\"..%2Fx\""));
  EXPECT_EQ("../x", s(f.name));
}

TEST(SdpFileTransfer, SelectorReadingTable) {
  struct row {
    std::string value;
    bool ok;
    const char* name;
    const char* size;
    const char* type;
    const char* hash;
  } rows[] = {
      {std::string("name:\"My cool picture.jpg\" type:image/jpeg size:32349 ") + hash_item, true, "My cool picture.jpg", "32349", "image/jpeg", hash40},
      {"NAME:\"a\" Size:1 TYPE:text/plain", true, "a", "1", "text/plain", ""},
      {std::string("size:5 ") + std::string(hash_item).substr(0, std::string(hash_item).size() - 3), true, "", "5", "/", ""},
      {"size:5", true, "", "5", "/", ""},
      {"colour:red names:\"x\"", false, "", "", "", ""},
      {"type:plain", false, "", "", "", ""},
      {"name:\"a\" name:\"b\"", true, "ab", "", "/", ""},
      {"", false, "", "", "", ""},
      {"size", false, "", "", "", ""},
  };
  for (const row& r : rows) {
    sdp::file_selector f;
    f.size = "kept";
    EXPECT_EQ(r.ok, f.parse(kivo::string_ref(r.value.c_str()))) << r.value;
    if (!r.ok) {
      EXPECT_EQ("kept", s(f.size)) << r.value;
      continue;
    }
    EXPECT_EQ(r.name, s(f.name)) << r.value;
    EXPECT_EQ(r.size, s(f.size)) << r.value;
    EXPECT_EQ(r.type, s(f.type.type) + "/" + s(f.type.subtype)) << r.value;
    EXPECT_EQ(r.hash, s(f.hash)) << r.value;
  }
}

TEST(SdpFileTransfer, SelectorTypeParametersSortedIgnoringCase) {
  sdp::file_selector f;
  ASSERT_TRUE(f.parse("type:text/plain;Zeta=1;alpha=\"a%20b\";Beta=2;ALPHA=3 size:1"));
  ASSERT_EQ(3, f.type.parameters.size());
  EXPECT_EQ("alpha", s(f.type.parameters.at(0).name));
  EXPECT_EQ("3", s(f.type.parameters.at(0).value));
  EXPECT_EQ("Beta", s(f.type.parameters.at(1).name));
  EXPECT_EQ("Zeta", s(f.type.parameters.at(2).name));
  EXPECT_EQ("size:1 type:text/plain;alpha=\"3\";Beta=\"2\";Zeta=\"1\"", text(f));
  kivo::mime::content_type t;
  sdp::parse_selector_type(t, " image / png ;q=\"x y\"");
  EXPECT_EQ("image", s(t.type));
  EXPECT_EQ("png", s(t.subtype));
  EXPECT_EQ("x y", s(t.parameters.at(0).value));
}

TEST(SdpFileTransfer, SelectorWriting) {
  sdp::file_selector f;
  f.name = "a \"b\" \xc3\xa9";
  f.size = "7";
  f.hash = "72245fe8653ddaf371362f86d471913ee4a2ce2e";  // written in upper case
  EXPECT_EQ(std::string("name:\"a %22b%22 %C3%A9\" size:7 ") + "hash:sha-1:72:24:5F:E8:65:3D:DA:F3:71:36:2F:86:D4:71:91:3E:E4:A2:CE:2E",
            text(f));
  sdp::file_selector again;
  ASSERT_TRUE(again.parse(kivo::string_ref(text(f).c_str())));
  EXPECT_EQ(hash40, s(again.hash));
  again.hash = f.hash;
  EXPECT_TRUE(again == f);
  f.hash = "abc";  // not 40 characters: not written
  f.name.clear();
  EXPECT_EQ("size:7", text(f));
}

TEST(SdpFileTransfer, DatesTable) {
  struct row {
    const char* value;
    bool ok;
    const char* creation;
    const char* read;
  } rows[] = {
      {"creation:\"Mon, 15 May 2006 15:01:31 +0300\"", true, "Mon, 15 May 2006 15:01:31 +0300", ""},
      {"Creation:\" x \" READ:\"y\" other:\"z\"", true, "x", "y"},
      {"creation:\"x\" read:y", false, "", ""},
      {"creation \"x\"", false, "", ""},
      {"other:\"z\"", false, "", ""},
      // No date holds a line break, which the writer could not carry.
      {"read:\"\r\"", false, "", ""},
      {"creation:\"x\" read:\"1\n2\"", false, "", ""},
  };
  for (const row& r : rows) {
    sdp::file_date d;
    d.modification = "kept";
    EXPECT_EQ(r.ok, d.parse(r.value)) << r.value;
    if (!r.ok) {
      EXPECT_EQ("kept", s(d.modification));
      continue;
    }
    EXPECT_EQ("", s(d.modification));  // dates not given become empty
    EXPECT_EQ(r.creation, s(d.creation));
    EXPECT_EQ(r.read, s(d.read));
  }
  sdp::file_date d;
  EXPECT_FALSE(d.parse(kivo::string_ref("read:\"\0\"", 8)));
  d.read = "r";
  d.creation = "c%";
  kivo::string out;
  d.append_text(out);
  EXPECT_EQ("creation:\"c%25\" read:\"r\"", s(out));
}

TEST(SdpFileTransfer, RangeDispositionAndClearing) {
  sdp::file_attributes f;
  EXPECT_TRUE(f.parse_range("0-*"));
  EXPECT_EQ("0", s(f.range_start));
  EXPECT_EQ("*", s(f.range_stop));
  EXPECT_FALSE(f.parse_range("12"));
  EXPECT_FALSE(f.parse_range(" -5"));
  EXPECT_EQ("0", s(f.range_start));

  const std::string head = "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN IP4 h\r\nt=0 0\r\nm=message 1 TCP/MSRP *\r\n";
  for (const auto& [line, written] : {std::pair<const char*, bool>{"a=file-disposition:render", true},
                                      {"a=file-disposition:attachment; filename=x", false}}) {
    const std::string t = head + line + "\r\n";
    sdp::session_description d;
    ASSERT_TRUE(sdp::parse(d, kivo::string_ref(t.c_str())));
    const std::string out = s(sdp::to_text(d));
    EXPECT_EQ(written, out.find(line) != std::string::npos) << line;
    EXPECT_EQ(std::string::npos, out.find("file-disposition:attachment"));
  }

  sdp::msrp_attributes m;
  m.path.push_back(kivo::string("msrp://x"));
  m.file.icon = "i";
  m.file.selector.size = "1";
  m.clear();
  EXPECT_TRUE(m == sdp::msrp_attributes());
}

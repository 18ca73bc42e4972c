#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "kivo_exception.h"
#include "kivo_stream.h"
#include "kivo_xml_parser.h"
#include "kivo_xml_tree.h"

using kivo::xml::tree;

namespace {

kivo::hidden::blob_deserializer<> source_of(const std::string& s) {
  kivo::array<uint8_t> a;
  a.append(kivo::as_bytes(kivo::string_ref(s.data(), int32_t(s.size()))));
  return kivo::hidden::blob_deserializer<>(static_cast<kivo::array<uint8_t>&&>(a));
}

class failing_source : public kivo::deserializer {
 public:
  kivo::seekable* as_seekable() override { return nullptr; }
  int32_t read(kivo::array_ref<uint8_t>) override { kivo::raise_general("disk gone", KIVO_HERE); }
  int64_t remaining() override { return 0; }
};

class collecting_sink : public kivo::serializer {
 public:
  std::string bytes;
  int writes = 0;
  kivo::seekable* as_seekable() override { return nullptr; }
  int32_t write(kivo::array_const_ref<uint8_t> b) override {
    ++writes;
    bytes.append(reinterpret_cast<const char*>(b.data()), size_t(b.count()));
    return b.count();
  }
  int64_t available() override { return kivo::unknown_length; }
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(XmlStreams, ReadFromSource) {
  // A document larger than one read, with text before and after it.
  std::string big = "junk <r>";
  for (int i = 0; i < 2000; ++i) big += "<e n='" + std::to_string(i) + "'>text</e>";
  big += "</r> trailing bytes";
  auto src = source_of(big);
  tree t;
  ASSERT_TRUE(tree::read(t, src));
  EXPECT_EQ(t.children.size(), 2000);
  EXPECT_EQ(src.remaining(), 0);  // the rest was read and ignored

  tree keep("keep");
  auto truncated = source_of("<r><e>");
  EXPECT_FALSE(tree::read(keep, truncated));
  auto broken = source_of("<r></x>");
  EXPECT_FALSE(tree::read(keep, broken));
  failing_source failing;
  EXPECT_FALSE(tree::read(keep, failing));
  EXPECT_EQ(keep.name.view(), "keep");
}

TEST(XmlStreams, WriteToSinkAndFiles) {
  tree t("r");
  t.add("c", "x");
  collecting_sink sink;
  tree::write(t, sink);
  EXPECT_EQ(sink.writes, 1);
  EXPECT_EQ(sink.bytes, "<r>\n  <c>x</c>\n</r>\n");

  const std::string path = ::testing::TempDir() + "/xml_file_test.xml";
  std::ofstream(path, std::ios::binary) << std::string(500, 'z');  // longer former content is cut off
  ASSERT_TRUE(tree::save_file(t, kivo::string_ref(path.data(), int32_t(path.size()))));
  EXPECT_EQ(read_text(path), "<r>\n  <c>x</c>\n</r>\n");
  tree back;
  ASSERT_TRUE(kivo::xml::read_file(back, kivo::string_ref(path.data(), int32_t(path.size()))));
  EXPECT_TRUE(back == t);
  std::remove(path.c_str());
  EXPECT_FALSE(kivo::xml::read_file(back, kivo::string_ref(path.data(), int32_t(path.size()))));
  const std::string bad = ::testing::TempDir() + "/no/such/folder/x.xml";
  EXPECT_FALSE(tree::save_file(t, kivo::string_ref(bad.data(), int32_t(bad.size()))));
}

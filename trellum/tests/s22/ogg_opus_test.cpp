// Ogg Opus files: the pages the writer makes, byte for byte, against libogg's
// checksum, and the page index the reader builds from ours and opusenc's.
#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus/opus.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include "OggOpus.h"
#include "voice_support.h"

namespace {

class MemorySink : public kivo::serializer {
 public:
  kivo::seekable* as_seekable() override { return nullptr; }
  int32_t write(kivo::array_const_ref<uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return data.count();
  }
  int64_t available() override { return -1; }
  std::vector<uint8_t> bytes;
};

kivo::hidden::blob_deserializer<> source(const std::vector<uint8_t>& bytes) {
  return kivo::hidden::blob_deserializer<>(kivo::array<uint8_t>(kivo::array_const_ref<uint8_t>(bytes.data(), int32_t(bytes.size()))));
}

// The pages of a file, read back with our reader.
std::vector<OggPage> pagesOf(const std::vector<uint8_t>& bytes) {
  auto in = source(bytes);
  std::vector<OggPage> pages;
  OggPage p;
  while (p.read(in)) pages.push_back(p);
  return pages;
}

// 2.5 s of 20 ms Opus packets of a 440 Hz tone.
std::vector<uint8_t> recording(int channels, double seconds, MemorySink& sink) {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, channels, OPUS_APPLICATION_VOIP, &err);
  EXPECT_EQ(err, OPUS_OK);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  OggOpusWriter w(sink, channels, 48000);
  std::vector<int16_t> pcm(960 * size_t(channels));
  uint8_t packet[1275];
  const int packets = int(seconds * 50);
  for (int k = 0; k < packets; ++k) {
    for (int i = 0; i < 960; ++i)
      for (int c = 0; c < channels; ++c)
        pcm[size_t(i * channels + c)] = int16_t(8000 * std::sin(2 * M_PI * 440 * (k * 960 + i) / 48000.0));
    const int n = opus_encode(enc, pcm.data(), 960, packet, sizeof packet);
    EXPECT_GT(n, 0);
    w.addPacket(int64_t(k) * 960, kivo::array_const_ref<uint8_t>(packet, n));
  }
  w.finish();
  EXPECT_FALSE(w.failed());
  opus_encoder_destroy(enc);
  return sink.bytes;
}

TEST(OggOpus, TheTwoAndAHalfSecondRecording) {
  MemorySink sink;
  const auto bytes = recording(1, 2.5, sink);
  const auto pages = pagesOf(bytes);
  ASSERT_EQ(pages.size(), 5u);
  const struct {
    uint8_t flags;
    int64_t granule;
    int32_t packets;
  } expected[] = {{0x02, 0, 1}, {0, 0, 1}, {0, 48000, 50}, {0, 96000, 50}, {0x04, 119040, 25}};
  for (size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i].sequence(), i);
    EXPECT_EQ(pages[i].serial(), 0x42424242u);
    EXPECT_EQ(pages[i].flags(), expected[i].flags) << i;
    EXPECT_EQ(pages[i].granule(), expected[i].granule) << i;
    int32_t packets = 0;
    for (uint8_t v : pages[i].lacing()) packets += v < 255;
    EXPECT_EQ(packets, expected[i].packets) << i;
  }
  const std::string head(pages[0].body().begin(), pages[0].body().end());
  EXPECT_EQ(head, std::string("OpusHead\x01\x01\x00\x00\x80\xbb\x00\x00\x00\x00\x00", 19));
  const std::string tags(pages[1].body().begin(), pages[1].body().end());
  EXPECT_EQ(tags, std::string("OpusTags\x07\x00\x00\x00Vantrel\x01\x00\x00\x00\x1a\x00\x00\x00", 27) +
                      "DESCRIPTION=Call Recording");
  // libogg computes the same checksum for every page.
  for (const auto& p : pages) {
    std::vector<uint8_t> header(p.header().begin(), p.header().end());
    header.insert(header.end(), p.lacing().begin(), p.lacing().end());
    std::vector<uint8_t> body(p.body().begin(), p.body().end());
    ogg_page og{header.data(), long(header.size()), body.data(), long(body.size())};
    ogg_page_checksum_set(&og);
    EXPECT_EQ(std::vector<uint8_t>(header.begin() + 22, header.begin() + 26),
              std::vector<uint8_t>(p.header().begin() + 22, p.header().begin() + 26));
  }
  // An empty recording ends with an empty last page at sequence 2.
  MemorySink none;
  { OggOpusWriter(none, 2, 48000).finish(); }
  const auto empty = pagesOf(none.bytes);
  ASSERT_EQ(empty.size(), 3u);
  EXPECT_EQ(empty[2].lacing().count(), 0);
  EXPECT_EQ(empty[2].granule(), 0);
  EXPECT_EQ(empty[2].flags(), 0x04);
}

TEST(OggOpus, LacingValuesAndAFullPage) {
  const struct {
    int32_t size;
    std::vector<uint8_t> lacing;
  } cases[] = {{0, {0}}, {254, {254}}, {255, {255, 0}}, {510, {255, 255, 0}}, {600, {255, 255, 90}}};
  for (const auto& c : cases) {
    OggPage p;
    std::vector<uint8_t> packet(size_t(c.size), 7);
    ASSERT_TRUE(p.addPacket(kivo::array_const_ref<uint8_t>(packet.data(), c.size)));
    EXPECT_EQ(std::vector<uint8_t>(p.lacing().begin(), p.lacing().end()), c.lacing) << c.size;
    EXPECT_EQ(p.header()[26], c.lacing.size());
  }
  OggPage p;
  std::vector<uint8_t> small(10), big(600);
  for (int i = 0; i < 253; ++i) ASSERT_TRUE(p.addPacket(kivo::array_const_ref<uint8_t>(small.data(), 10)));
  EXPECT_FALSE(p.addPacket(kivo::array_const_ref<uint8_t>(big.data(), 600)));  // needs 3
  EXPECT_EQ(p.lacing().count(), 253);
  EXPECT_TRUE(p.addPacket(kivo::array_const_ref<uint8_t>(big.data(), 300)));  // needs 2: 255 in all
  EXPECT_FALSE(p.addPacket(kivo::array_const_ref<uint8_t>(small.data(), 0)));
}

TEST(OggOpus, TheReaderIndexesEveryAudioPageOfOurFiles) {
  MemorySink sink;
  const auto bytes = recording(2, 2.5, sink);
  auto in = source(bytes);
  OggOpusIndex index;
  ASSERT_TRUE(readOggOpusIndex(in, index));
  EXPECT_EQ(index.channels, 2);
  EXPECT_EQ(index.preSkip, 0);
  ASSERT_EQ(index.pages.count(), 3);
  EXPECT_EQ(index.pages[0].granule, 48000);
  EXPECT_EQ(index.pages[2].granule, 119040);
  const auto pages = pagesOf(bytes);
  size_t offset = 0;
  for (size_t i = 0; i < 2; ++i) offset += 27 + pages[i].lacing().count() + pages[i].body().count();
  EXPECT_EQ(index.pages[0].bodyOffset, int64_t(offset + 27 + pages[2].lacing().count()));
  EXPECT_EQ(index.pages[0].lacing.count(), 50);
  // The first packet at the indexed offset is the first audio packet.
  EXPECT_EQ(bytes[size_t(index.pages[0].bodyOffset)], pages[2].body()[0]);
}

TEST(OggOpus, TheReaderRefusesBadHeadersAndStopsAtDamage) {
  MemorySink sink;
  const auto good = recording(1, 2.5, sink);
  const auto pages = pagesOf(good);
  auto serialize = [](std::vector<OggPage> ps) {
    MemorySink s;
    for (auto& p : ps) p.write(s);
    return s.bytes;
  };
  auto indexOf = [](const std::vector<uint8_t>& b, OggOpusIndex& index) {
    auto in = source(b);
    return readOggOpusIndex(in, index);
  };
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    bool accepted;
    int32_t entries;
  };
  const std::vector<Case> cases = {
      {"as written", [&] { return good; }, true, 3},
      {"no begin-of-stream flag",
       [&] {
         auto ps = pages;
         ps[0].setFlags(0);
         return serialize(ps);
       },
       false, 0},
      {"first page with a granule",
       [&] {
         auto ps = pages;
         ps[0].setGranule(5);
         return serialize(ps);
       },
       false, 0},
      {"both headers on the first page",
       [&] {
         auto ps = pages;
         ps[0].addPacket(ps[1].body());
         ps.erase(ps.begin() + 1);
         return serialize(ps);
       },
       false, 0},
      {"not OpusHead",
       [&] {
         auto ps = pages;
         OggPage p(0);
         p.setFlags(0x02);
         const char text[] = "OpusHeaX\x01\x01\x00\x00\x80\xbb\x00\x00\x00\x00\x00";
         p.addPacket(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(text), 19));
         ps[0] = p;
         return serialize(ps);
       },
       false, 0},
      {"a granule of -1",
       [&] {
         auto ps = pages;
         ps[3].setGranule(-1);
         return serialize(ps);
       },
       false, 0},
      {"cut in the last page", [&] { return std::vector<uint8_t>(good.begin(), good.end() - 10); }, true, 2},
      {"a damaged checksum in page 3",
       [&] {
         auto b = good;
         size_t at = 0;
         for (size_t i = 0; i < 3; ++i) at += 27 + pages[i].lacing().count() + pages[i].body().count();
         b[at + 22] ^= 1;
         return b;
       },
       true, 1},
      {"headers only", [&] { return serialize({pages[0], pages[1]}); }, false, 0},
      {"empty", [] { return std::vector<uint8_t>(); }, false, 0},
  };
  for (const auto& c : cases) {
    OggOpusIndex index;
    EXPECT_EQ(indexOf(c.make(), index), c.accepted) << c.name;
    if (c.accepted) EXPECT_EQ(index.pages.count(), c.entries) << c.name;
  }
}

TEST(OggOpus, ReadsOpusencFilesAndOursPassOpusinfo) {
  for (const char* p : {"sox", "opusenc", "opusinfo"})
    if (!voice_test::haveProgram(p)) GTEST_SKIP() << p << " is not installed";
  voice_test::TempFolder tmp;
  const std::string wav = tmp.path() + "/tone.wav", ogg = tmp.path() + "/tone.opus";
  int rc = 0;
  voice_test::shell("sox -n -r 48000 -c 2 -b 16 " + wav + " synth 3.5 sine 440 sine 660 2>&1", &rc);
  ASSERT_EQ(rc, 0);
  voice_test::shell("opusenc --quiet " + wav + " " + ogg + " 2>&1", &rc);
  ASSERT_EQ(rc, 0);
  std::ifstream in(ogg, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto src = source(bytes);
  OggOpusIndex index;
  ASSERT_TRUE(readOggOpusIndex(src, index));
  EXPECT_EQ(index.channels, 2);
  EXPECT_EQ(index.preSkip, 312);
  EXPECT_GE(index.pages.count(), 2);
  EXPECT_EQ(index.pages[index.pages.count() - 1].granule, 312 + 3 * 48000 + 24000);

  MemorySink sink;
  const auto ours = recording(1, 2.5, sink);
  const std::string path = tmp.path() + "/ours.opus";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(ours.data()), std::streamsize(ours.size()));
  const std::string info = voice_test::shell("opusinfo " + path + " 2>&1", &rc);
  EXPECT_NE(info.find("DESCRIPTION=Call Recording"), std::string::npos) << info;
  // The file format keeps a pre-skip of 0, which opusinfo notes; nothing else.
  std::istringstream lines(info);
  for (std::string l; std::getline(lines, l);)
    if (l.find("WARNING") != std::string::npos) EXPECT_NE(l.find("preskip"), std::string::npos) << l;
}

}  // namespace

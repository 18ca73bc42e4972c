#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kivo_zlib.h"

namespace {

std::string note_of(const kivo::array<kivo::error_entry>& errors, int i) {
  return std::string(errors[i].note.data(), size_t(errors[i].note.size()));
}

std::string deflate_all(const std::string& input, int format, size_t out_piece) {
  kivo::zlib::deflate_stream d({format, 6});
  std::string out;
  std::vector<uint8_t> buf(out_piece);
  kivo::array_const_ref<uint8_t> in(reinterpret_cast<const uint8_t*>(input.data()), int32_t(input.size()));
  while (!in.empty()) {
    kivo::array_ref<uint8_t> view(buf.data(), int32_t(buf.size()));
    EXPECT_EQ(d.process(view, in), 0);
    out.append(reinterpret_cast<char*>(buf.data()), buf.size() - size_t(view.count()));
  }
  int32_t state = 1;
  int rounds = 0;
  while (state == 1) {
    kivo::array_ref<uint8_t> view(buf.data(), int32_t(buf.size()));
    state = d.finish(view);
    out.append(reinterpret_cast<char*>(buf.data()), buf.size() - size_t(view.count()));
    ++rounds;
  }
  EXPECT_EQ(state, 2);
  if (out_piece < 16) {
    EXPECT_GT(rounds, 1);
  }
  kivo::array_ref<uint8_t> none(buf.data(), int32_t(buf.size()));
  EXPECT_EQ(d.finish(none), 2);
  return out;
}

int inflate_all(const std::string& input, std::string& out, kivo::array<kivo::error_entry>* errors = nullptr) {
  kivo::zlib::inflate_stream s;
  std::vector<uint8_t> buf(1000);
  kivo::array_const_ref<uint8_t> in(reinterpret_cast<const uint8_t*>(input.data()), int32_t(input.size()));
  int32_t state = 0;
  for (int guard = 0; state == 0 && guard < 100000; ++guard) {
    kivo::array_ref<uint8_t> view(buf.data(), int32_t(buf.size()));
    state = s.process(view, in);
    out.append(reinterpret_cast<char*>(buf.data()), buf.size() - size_t(view.count()));
    if (state == 0 && in.empty() && view.count() == int32_t(buf.size())) break;
  }
  if (errors) s.errors(*errors);
  return state;
}

TEST(Zlib, RoundTripInBothFramings) {
  std::mt19937 rng(1);
  std::string text;
  for (int i = 0; i < 200000; ++i) text += char('a' + rng() % 4);
  for (int format : {1, 0}) {
    for (size_t piece : {size_t(7), size_t(65536)}) {
      const std::string packed = deflate_all(text, format, piece);
      ASSERT_GE(packed.size(), 2u);
      if (format == 1) EXPECT_EQ(packed.substr(0, 2), "\x1f\x8b");
      else EXPECT_EQ(uint8_t(packed[0]), 0x78);
      std::string back;
      EXPECT_EQ(inflate_all(packed, back), 1);
      EXPECT_EQ(back, text);
    }
  }
}

TEST(Zlib, EmptyOutputViewConsumesNothing) {
  kivo::zlib::deflate_stream d({1, 6});
  const uint8_t data[4] = {1, 2, 3, 4};
  kivo::array_const_ref<uint8_t> in(data);
  kivo::array_ref<uint8_t> none;
  EXPECT_EQ(d.process(none, in), 0);
  // zlib may take input into its window without output; nothing is lost.
  kivo::zlib::inflate_stream s;
  kivo::array_const_ref<uint8_t> gz(data);
  EXPECT_EQ(s.process(none, gz), 0);
}

TEST(Zlib, FailuresAreRecordedNotRaised) {
  std::string out;
  kivo::array<kivo::error_entry> errors;
  EXPECT_EQ(inflate_all("this is plain text, not compressed", out, &errors), 2);
  ASSERT_EQ(errors.size(), 1);
  EXPECT_EQ(errors[0].code, 3);
  EXPECT_EQ(note_of(errors, 0).rfind("ZLIB(-3): inflate; ", 0), 0u) << note_of(errors, 0);
  EXPECT_GT(note_of(errors, 0).size(), std::string("ZLIB(-3): inflate; ").size());

  kivo::zlib::deflate_stream bad({1, 42});
  EXPECT_EQ(bad.state(), 3);
  kivo::array_ref<uint8_t> none;
  EXPECT_EQ(bad.finish(none), 3);
  kivo::array<kivo::error_entry> init_errors;
  bad.errors(init_errors);
  ASSERT_EQ(init_errors.size(), 1);
  EXPECT_EQ(note_of(init_errors, 0), "ZLIB(-2): deflateInit2");
}

}  // namespace

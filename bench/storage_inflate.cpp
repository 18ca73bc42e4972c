// link: ZLIB::ZLIB
// The ZIP reader's own DEFLATE decoder against zlib's inflate on a 20 MB
// input (mixed text and binary, compressed by zlib at level 6).
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "bench_report.h"
#include "kivo_zip_reader.h"

namespace {

struct corpus {
  std::vector<uint8_t> plain, packed;
  corpus() {
    std::mt19937 rng(3);
    plain.reserve(20 << 20);
    while (plain.size() < (20u << 20)) {
      const std::string line = "entry " + std::to_string(rng() % 100000) + " status=ok value=" + std::to_string(rng()) + "\n";
      plain.insert(plain.end(), line.begin(), line.end());
      if (rng() % 8 == 0)
        for (int i = 0; i < 64; ++i) plain.push_back(uint8_t(rng()));
    }
    z_stream s{};
    deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    packed.resize(deflateBound(&s, uLong(plain.size())));
    s.next_in = plain.data();
    s.avail_in = uInt(plain.size());
    s.next_out = packed.data();
    s.avail_out = uInt(packed.size());
    deflate(&s, Z_FINISH);
    packed.resize(s.total_out);
    deflateEnd(&s);
  }
};

const corpus& data() {
  static corpus c;
  return c;
}

// Counts and drops what it is given, as a file sink would hand it on.
class counting_sink final : public kivo::serializer {
 public:
  kivo::seekable* as_seekable() override { return nullptr; }
  int32_t write(kivo::array_const_ref<uint8_t> b) override {
    total += b.count();
    return b.count();
  }
  int64_t available() override { return kivo::unknown_length; }
  int64_t total = 0;
};

void inflate_ours(benchmark::State& state) {
  const corpus& c = data();
  for (auto _ : state) {
    counting_sink sink;
    uint32_t crc = 0;
    if (!kivo::file_archive::zip::hidden::inflate(
            kivo::array_const_ref<uint8_t>(c.packed.data(), int32_t(c.packed.size())), sink, int64_t(c.plain.size()), crc) ||
        sink.total != int64_t(c.plain.size()))
      state.SkipWithError("inflate");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.plain.size()));
}

void inflate_zlib(benchmark::State& state) {
  const corpus& c = data();
  std::vector<uint8_t> window(32768);
  for (auto _ : state) {
    z_stream s{};
    inflateInit2(&s, -15);
    s.next_in = const_cast<uint8_t*>(c.packed.data());
    s.avail_in = uInt(c.packed.size());
    uint32_t crc = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
      s.next_out = window.data();
      s.avail_out = uInt(window.size());
      rc = inflate(&s, Z_NO_FLUSH);
      crc = uint32_t(crc32(crc, window.data(), uInt(window.size() - s.avail_out)));
    }
    if (rc != Z_STREAM_END) state.SkipWithError("zlib");
    benchmark::DoNotOptimize(crc);
    inflateEnd(&s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.plain.size()));
}

}  // namespace

BENCHMARK(inflate_ours)->Name("inflate_20mb/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(inflate_zlib)->Name("inflate_20mb/zlib")->Unit(benchmark::kMillisecond);

SOFTPHONE_BENCH_MAIN()

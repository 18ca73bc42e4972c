// link: OpenSSL::Crypto
// Single DES against OpenSSL's, and the transcoder against the C library's
// iconv on the same text.
#include <iconv.h>
#define OPENSSL_SUPPRESS_DEPRECATED  // the low-level DES calls are the reference here
#include <openssl/des.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_report.h"
#include "kivo_charset.h"
#include "kivo_des.h"
#include "kivo_string.h"

namespace {

constexpr uint8_t key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

void des_ours(benchmark::State& state) {
  kivo::des::schedule s;
  kivo::des::key_schedule(s, key);
  std::vector<uint8_t> data(1024, 0x5A);
  for (auto _ : state) {
    for (size_t i = 0; i < data.size(); i += 8) kivo::des::encrypt_block(s, kivo::array_ref<uint8_t>(&data[i], 8));
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
}

void des_openssl(benchmark::State& state) {
  DES_cblock k;
  std::memcpy(k, key, 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  std::vector<uint8_t> data(1024, 0x5A);
  for (auto _ : state) {
    for (size_t i = 0; i < data.size(); i += 8) {
      auto* b = reinterpret_cast<DES_cblock*>(&data[i]);
      DES_ecb_encrypt(b, b, &ks, DES_ENCRYPT);
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
}

std::string sample_text() {
  std::string s;
  while (s.size() < 16384) s += "Grüße aus Köln, 5 € – naïve café. Plain ASCII makes up most messages. ";
  return s;
}

void run_ours(benchmark::State& state, kivo::convert::charset to) {
  const std::string text = sample_text();
  const auto source = kivo::as_bytes(kivo::string_ref(text.data(), int32_t(text.size())));
  for (auto _ : state) {
    kivo::string out;
    kivo::convert::transcode(out, to, source, kivo::convert::utf_8, 0xFFFD);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void utf8_to_utf16_ours(benchmark::State& state) { run_ours(state, kivo::convert::utf_16le); }
void utf8_to_cp1252_ours(benchmark::State& state) { run_ours(state, kivo::convert::windows_1252); }

void run_iconv(benchmark::State& state, const char* to) {
  const std::string text = sample_text();
  iconv_t cd = iconv_open(to, "UTF-8");
  std::vector<char> out(text.size() * 2 + 16);
  for (auto _ : state) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(text.data());
    size_t il = text.size(), ol = out.size();
    char* op = out.data();
    iconv(cd, &in, &il, &op, &ol);
    benchmark::DoNotOptimize(out.data());
  }
  iconv_close(cd);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void utf8_to_utf16_iconv(benchmark::State& state) { run_iconv(state, "UTF-16LE"); }
void utf8_to_cp1252_iconv(benchmark::State& state) { run_iconv(state, "CP1252"); }

}  // namespace

BENCHMARK(des_ours)->Name("des_ecb_1k/ours");
BENCHMARK(des_openssl)->Name("des_ecb_1k/openssl");
BENCHMARK(utf8_to_utf16_ours)->Name("utf8_to_utf16/ours");
BENCHMARK(utf8_to_utf16_iconv)->Name("utf8_to_utf16/iconv");
BENCHMARK(utf8_to_cp1252_ours)->Name("utf8_to_cp1252/ours");
BENCHMARK(utf8_to_cp1252_iconv)->Name("utf8_to_cp1252/iconv");

SOFTPHONE_BENCH_MAIN()

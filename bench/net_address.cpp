// link:
// Address texts: parsing and printing IPv4 and IPv6 against the C library's
// inet_aton, inet_pton and inet_ntop on the same addresses; reloading an
// unchanged hosts file against a bare stat of it; parsing a hosts file of
// almost 10 MiB.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_report.h"
#include "kivo_net_address.h"
#include "kivo_net_hosts_file_reader.h"

namespace net = kivo::network;

namespace {

struct texts {
  std::vector<std::string> v4, v6;
  std::vector<uint32_t> v4_values;
  std::vector<net::ipv6_address> v6_values;
};

const texts& samples() {
  static const texts t = [] {
    texts t;
    std::mt19937 rng(7);
    for (int i = 0; i < 1000; ++i) {
      const uint32_t v = rng();
      t.v4_values.push_back(v);
      t.v4.push_back(std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
                     "." + std::to_string(v & 255));
      net::ipv6_address a;
      a.groups[0] = 0x2001;
      a.groups[1] = 0xdb8;
      // Mostly zero middles, as real addresses have.
      for (int g = 2; g < 8; ++g) a.groups[g] = (rng() % 3 == 0) ? uint16_t(rng()) : 0;
      t.v6_values.push_back(a);
      uint8_t bytes[16];
      for (int g = 0; g < 8; ++g) {
        bytes[2 * g] = uint8_t(a.groups[g] >> 8);
        bytes[2 * g + 1] = uint8_t(a.groups[g]);
      }
      char buf[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, bytes, buf, sizeof buf);
      t.v6.push_back(buf);
    }
    return t;
  }();
  return t;
}

void parse_v4_ours(benchmark::State& state) {
  const texts& t = samples();
  for (auto _ : state)
    for (const auto& s : t.v4) {
      uint32_t v;
      benchmark::DoNotOptimize(net::address::parse_ipv4(kivo::string_ref(s.data(), int32_t(s.size())), v));
      benchmark::DoNotOptimize(v);
    }
}

void parse_v4_libc(benchmark::State& state) {
  const texts& t = samples();
  for (auto _ : state)
    for (const auto& s : t.v4) {
      in_addr a;
      benchmark::DoNotOptimize(inet_aton(s.c_str(), &a));
      benchmark::DoNotOptimize(a);
    }
}

void parse_v6_ours(benchmark::State& state) {
  const texts& t = samples();
  for (auto _ : state)
    for (const auto& s : t.v6) {
      net::ipv6_address v;
      benchmark::DoNotOptimize(net::address::parse_ip(kivo::string_ref(s.data(), int32_t(s.size())), v));
      benchmark::DoNotOptimize(v);
    }
}

void parse_v6_libc(benchmark::State& state) {
  const texts& t = samples();
  for (auto _ : state)
    for (const auto& s : t.v6) {
      in6_addr a;
      benchmark::DoNotOptimize(inet_pton(AF_INET6, s.c_str(), &a));
      benchmark::DoNotOptimize(a);
    }
}

void print_v4_ours(benchmark::State& state) {
  const texts& t = samples();
  for (auto _ : state)
    for (uint32_t v : t.v4_values) {
      net::ipv4_text text = net::ipv4_to_text(v);
      benchmark::DoNotOptimize(text);
    }
}

void print_v4_libc(benchmark::State& state) {
  const texts& t = samples();
  for (auto _ : state)
    for (uint32_t v : t.v4_values) {
      const uint32_t n = htonl(v);
      char buf[INET_ADDRSTRLEN];
      benchmark::DoNotOptimize(inet_ntop(AF_INET, &n, buf, sizeof buf));
      benchmark::DoNotOptimize(buf);
    }
}

// The full form, our log and endpoint text.
void print_v6_ours(benchmark::State& state) {
  const texts& t = samples();
  for (auto _ : state)
    for (const auto& v : t.v6_values) {
      net::ipv6_text text = net::ipv6_to_text(v);
      benchmark::DoNotOptimize(text);
    }
}

// The compact form, the same text inet_ntop writes.
void print_v6_compact_ours(benchmark::State& state) {
  const texts& t = samples();
  for (auto _ : state)
    for (const auto& v : t.v6_values) {
      net::ipv6_text text = net::ipv6_to_rfc5952_text(v);
      benchmark::DoNotOptimize(text);
    }
}

void print_v6_libc(benchmark::State& state) {
  const texts& t = samples();
  std::vector<in6_addr> raw(t.v6_values.size());
  for (size_t i = 0; i < raw.size(); ++i)
    for (int g = 0; g < 8; ++g) {
      raw[i].s6_addr[2 * g] = uint8_t(t.v6_values[i].groups[g] >> 8);
      raw[i].s6_addr[2 * g + 1] = uint8_t(t.v6_values[i].groups[g]);
    }
  for (auto _ : state)
    for (const auto& a : raw) {
      char buf[INET6_ADDRSTRLEN];
      benchmark::DoNotOptimize(inet_ntop(AF_INET6, &a, buf, sizeof buf));
      benchmark::DoNotOptimize(buf);
    }
}

std::string hosts_text() {
  std::string s;
  std::mt19937 rng(11);
  const size_t limit = size_t(net::hosts_file_reader::max_file_size) - 200;
  int i = 0;
  while (s.size() < limit) {
    if (i % 10 == 0) s += "# comment line " + std::to_string(i) + "\n";
    if (i % 4 == 0)
      s += "2001:db8::" + std::to_string(i % 9999) + "\thost" + std::to_string(i) + ".example alias\n";
    else
      s += "10." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) +
           " host" + std::to_string(i) + ".example\n";
    ++i;
  }
  return s;
}

const std::string& hosts_file() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() / ("bench_hosts_" + std::to_string(getpid()))).string();
    std::ofstream(p, std::ios::binary) << hosts_text();
    std::atexit([] { std::filesystem::remove(hosts_file()); });
    return p;
  }();
  return path;
}

void hosts_reload_unchanged_ours(benchmark::State& state) {
  const std::string& path = hosts_file();
  const std::u16string wide(path.begin(), path.end());
  net::hosts_file_reader reader;
  kivo::array<net::address> entries;
  net::hosts_file_reader::reload_result r;
  reader.reload(r, entries, kivo::wstring_ref(wide.data(), int32_t(wide.size())));
  if (r != net::hosts_file_reader::loaded) state.SkipWithError("first load failed");
  for (auto _ : state) {
    reader.reload(r, entries, kivo::wstring_ref(wide.data(), int32_t(wide.size())));
    if (r != net::hosts_file_reader::unchanged) state.SkipWithError("reloaded");
  }
}

void hosts_reload_unchanged_stat(benchmark::State& state) {
  const std::string& path = hosts_file();
  for (auto _ : state) {
    struct stat st;
    benchmark::DoNotOptimize(stat(path.c_str(), &st));
    benchmark::DoNotOptimize(st.st_mtim);
  }
}

void hosts_parse_ours(benchmark::State& state) {
  static const std::string text = hosts_text();
  for (auto _ : state) {
    kivo::array<net::address> entries;
    net::hosts_file_reader::parse(kivo::string_ref(text.data(), int32_t(text.size())), entries);
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

}  // namespace

BENCHMARK(parse_v4_ours)->Name("parse_ipv4/ours");
BENCHMARK(parse_v4_libc)->Name("parse_ipv4/inet_aton");
BENCHMARK(parse_v6_ours)->Name("parse_ipv6/ours");
BENCHMARK(parse_v6_libc)->Name("parse_ipv6/inet_pton");
BENCHMARK(print_v4_ours)->Name("print_ipv4/ours");
BENCHMARK(print_v4_libc)->Name("print_ipv4/inet_ntop");
BENCHMARK(print_v6_ours)->Name("print_ipv6/ours");
BENCHMARK(print_v6_libc)->Name("print_ipv6/inet_ntop");
BENCHMARK(print_v6_compact_ours)->Name("print_ipv6_compact/ours");
BENCHMARK(print_v6_libc)->Name("print_ipv6_compact/inet_ntop");
BENCHMARK(hosts_reload_unchanged_ours)->Name("hosts_reload_unchanged/ours");
BENCHMARK(hosts_reload_unchanged_stat)->Name("hosts_reload_unchanged/stat");
BENCHMARK(hosts_parse_ours)->Name("hosts_parse_10mib/ours")->Unit(benchmark::kMillisecond);

SOFTPHONE_BENCH_MAIN()

// link: trellum OpenSSL::Crypto LibXml2::LibXml2
// The settings store's hot paths. Reading keys round-robin over a key set of
// 365 keys, against a std::unordered_map from name to the same texts.
// Saving the whole document (serialise, AES-128 blocks, atomic save through
// a temporary file on tmpfs), against libxml2 dumping the same document
// plus OpenSSL's AES-128-ECB over it.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Settings.h"
#include "bench_report.h"
#include "settings_bench_support.h"

namespace {

constexpr int keyCount = 365;

std::string keyName(int i) {
  static const char* const stems[] = {"audioCodecs", "enableVideo", "ringtonePath", "sipPort", "tlsEnabledSuites"};
  return std::string(stems[i % 5]) + "Setting" + std::to_string(i);
}

// A store in a fresh tmpfs folder with 365 keys of mixed types, loaded.
struct Store {
  Store() {
    settings = std::make_unique<PreferenceKeys::Settings>(tmp.path, accounts, "installation");
    for (int i = 0; i < keyCount; ++i) {
      const std::string n = keyName(i);
      const kivo::string_ref name(n.data(), int32_t(n.size()));
      if (i % 3 == 0)
        keys.emplace_back(new PreferenceKeys::Key<bool>(*settings, name, i % 2 == 0));
      else if (i % 3 == 1)
        keys.emplace_back(new PreferenceKeys::Key<int32_t>(*settings, name, i * 37));
      else
        keys.emplace_back(new PreferenceKeys::Key<kivo::string>(*settings, name, kivo::string("PCMU,PCMA,G722,opus")));
    }
    settings->load();
    for (int a = 0; a < 3; ++a) {
      kivo::xml::tree account("account");
      account.attributes.set("id", kivo::string(("acc" + std::to_string(a)).c_str()).ref());
      account.add("username", "user@example.org");
      account.add("host", "sip.example.org");
      settings->addAccount(account);
    }
  }
  ~Store() {
    keys.clear();
    settings.reset();
  }
  settings_bench::TmpfsFolder tmp;
  settings_bench::PlainAccounts accounts;
  std::unique_ptr<PreferenceKeys::Settings> settings;
  std::vector<std::unique_ptr<PreferenceKeys::BasicKey>> keys;
};

void keyRead_ours(benchmark::State& state) {
  Store store;
  int i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const kivo::stable_string v = store.keys[size_t(i)]->getValueAsString();
    bytes += v.size();
    if (++i == keyCount) i = 0;
  }
  benchmark::DoNotOptimize(bytes);
  if (bytes == 0) state.SkipWithError("no values read");
}

void keyRead_std(benchmark::State& state) {
  Store store;
  std::unordered_map<std::string, std::string> map;
  std::vector<std::string> names;
  for (int k = 0; k < keyCount; ++k) {
    names.push_back(keyName(k));
    const kivo::stable_string v = store.keys[size_t(k)]->getValueAsString();
    map[names.back()] = std::string(v.data(), size_t(v.size()));
  }
  int i = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const std::string& v = map.find(names[size_t(i)])->second;
    bytes += int64_t(v.size());
    if (++i == keyCount) i = 0;
  }
  benchmark::DoNotOptimize(bytes);
}

void settingsSave_ours(benchmark::State& state) {
  Store store;
  for (auto _ : state)
    if (!store.settings->save()) state.SkipWithError("save failed");
  state.SetBytesProcessed(int64_t(state.iterations()) *
                          int64_t(std::filesystem::file_size(store.tmp.text + "/settings.sxml")));
}

void settingsSave_libxml2(benchmark::State& state) {
  Store store;
  const kivo::string text = kivo::xml::tree::to_string(store.settings->document());
  xmlDocPtr doc = xmlReadMemory(text.data(), text.size(), "settings.xml", nullptr, 0);
  if (!doc) {
    state.SkipWithError("libxml2 did not read the document");
    return;
  }
  unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<unsigned char> out;
  for (auto _ : state) {
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &mem, &size);
    std::vector<unsigned char> plain(mem, mem + size);
    xmlFree(mem);
    plain.resize((plain.size() + 15) / 16 * 16, ' ');
    out.resize(plain.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), int(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out.data());
  }
  xmlFreeDoc(doc);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

}  // namespace

BENCHMARK(keyRead_ours)->Name("KeyRead/ours");
BENCHMARK(keyRead_std)->Name("KeyRead/std");
BENCHMARK(settingsSave_ours)->Name("SettingsSave/ours");
BENCHMARK(settingsSave_libxml2)->Name("SettingsSave/libxml2");

SOFTPHONE_BENCH_MAIN()

#pragma once
// The settings benchmarks' store: a settings document in a fresh tmpfs
// folder whose account records are plain copies (the number-rewriting rules
// play no part here).
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Settings.h"
#include "kivo_charset.h"

namespace settings_bench {

class PlainAccounts : public PreferenceKeys::AccountServices {
 public:
  kivo::auto_ptr<kivo::xml::tree> makeTagged(const kivo::xml::tree& account, kivo::string_ref, int32_t) override {
    return kivo::auto_ptr<kivo::xml::tree>(new kivo::xml::tree(account));
  }
  kivo::auto_ptr<PreferenceKeys::RewritingRules> loadAccountRules(const kivo::xml::tree&) override { return {}; }
  void clearGlobalRules() override {}
};

// A temporary folder in memory, removed with the object.
struct TmpfsFolder {
  TmpfsFolder() {
    char name[] = "/dev/shm/bench_settings_XXXXXX";
    if (!mkdtemp(name)) abort();
    text = name;
    kivo::wstring w;
    kivo::str::to_wide(w, kivo::string_ref(name));
    path = kivo::filesystem2::path(w.ref());
  }
  ~TmpfsFolder() { std::filesystem::remove_all(text); }
  std::string text;
  kivo::filesystem2::path path;
};

}  // namespace settings_bench

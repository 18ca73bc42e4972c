// fuzz-label: s17
// fuzz-sources: trellum/tests/fakes/FakeAccountServices.cpp
// link: trellum
// A settings document of arbitrary bytes, encrypted as the store keeps it,
// through load, the account operations, the legacy rewriting migration and
// a save: nothing crashes, and what was saved loads again with the same
// accounts.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "../trellum/tests/fakes/FakeAccountServices.h"
#include "Settings.h"
#include "kivo_charset.h"
#include "kivo_file_contents.h"

namespace {

const kivo::filesystem2::path& folder() {
  static kivo::filesystem2::path path = [] {
    char name[] = "/tmp/fuzz_settings_XXXXXX";
    if (!mkdtemp(name)) abort();
    kivo::wstring w;
    kivo::str::to_wide(w, kivo::string_ref(name));
    return kivo::filesystem2::path(w.ref());
  }();
  return path;
}

struct Keys {
  explicit Keys(PreferenceKeys::Container& c)
      : a(c, "a", true), b(c, "b", 3), c(c, "c", kivo::string("x"), PreferenceKeys::makeSetValidator({"x", "y"})) {}
  PreferenceKeys::Key<bool> a;
  PreferenceKeys::Key<int32_t> b;
  PreferenceKeys::Key<kivo::string> c;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 15) return 0;
  fakes::FakeAccountServices services;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  int32_t accounts = 0;
  {
    PreferenceKeys::Settings s(folder(), services, "fuzz");
    kivo::array<uint8_t> bytes(kivo::as_bytes(text));
    s.encode(bytes);
    if (!kivo::file_contents::write(s.fileText(), bytes.ref())) abort();
    Keys keys(s);
    if (!s.load()) return 0;
    for (int32_t i = 0; i < s.accountCount(); ++i) {
      s.getAccountIdAt(i);
      s.isAccountEnabledAt(i);
    }
    s.findAccountBySelector(text.first(6));
    s.ensureActiveAccount();
    s.getActiveAccount();
    kivo::xml::tree added("account");
    s.addAccount(added);
    if (s.accountCount() > 1) s.moveAccount(0, s.accountCount() - 1);
    s.migrateLegacyRewriting();
    keys.c.setValueFromString("y");
    if (!s.save()) abort();
    accounts = s.accountCount();
  }
  PreferenceKeys::Settings again(folder(), services, "fuzz");
  Keys keys(again);
  if (!again.load() || again.accountCount() != accounts) abort();
  if (keys.c.getValueAsString().ref() != kivo::string_ref("y")) abort();
  return 0;
}

// link: trellum Qt6::Core LibXml2::LibXml2 ICU::uc
// The key set and the validators. Building the desktop key set and loading
// an empty settings store (every default written, 365 elements), against
// libxml2 building and serialising the same 365-element document. Reading
// the persistent key through the persistent storage service (which caches)
// against QSettings::value on the same INI file. The host and email account
// validators over 10^5 texts, against ICU's IDNA conversion of the same
// texts plus a scan for "@" and ".".
#include <QSettings>
#include <QString>
#include <libxml/tree.h>
#include <unicode/uidna.h>

#include <memory>
#include <string>
#include <vector>

#include "DesktopKeys.h"
#include "MergeableValidators.h"
#include "PersistentStorageService.h"
#include "bench_report.h"
#include "settings_bench_support.h"

namespace {

void keySetLoad_ours(benchmark::State& state) {
  settings_bench::TmpfsFolder tmp;
  settings_bench::PlainAccounts accounts;
  int32_t written = 0;
  for (auto _ : state) {
    PreferenceKeys::Settings store(tmp.path, accounts, "installation");
    PreferenceKeys::Keys keys(store);
    store.load();
    written = store.document()["preferences"].child_count();
  }
  if (written != 365) state.SkipWithError("not every default was written");
}

void keySetLoad_libxml2(benchmark::State& state) {
  // The same names and default texts.
  settings_bench::TmpfsFolder tmp;
  settings_bench::PlainAccounts accounts;
  PreferenceKeys::Settings store(tmp.path, accounts, "installation");
  PreferenceKeys::Keys keys(store);
  store.load();
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& e : store.document()["preferences"].children)
    rows.emplace_back(std::string(e->name.data(), size_t(e->name.size())), std::string(e->data.data(), size_t(e->data.size())));
  for (auto _ : state) {
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST "settings");
    xmlDocSetRootElement(doc, root);
    xmlNodePtr prefs = xmlNewChild(root, nullptr, BAD_CAST "preferences", nullptr);
    for (const auto& [name, value] : rows) xmlNewTextChild(prefs, nullptr, BAD_CAST name.c_str(), BAD_CAST value.c_str());
    xmlNewChild(root, nullptr, BAD_CAST "accounts", nullptr);
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &mem, &size);
    benchmark::DoNotOptimize(size);
    xmlFree(mem);
    xmlFreeDoc(doc);
  }
}

// The application's persistent storage: an INI file through QSettings.
class IniStorage : public PreferenceKeys::KeyStorage {
 public:
  explicit IniStorage(const QString& file) : settings_(file, QSettings::IniFormat) {}
  kivo::stable_string getValue(kivo::string_ref name) override {
    const QByteArray v = settings_.value(QString::fromUtf8(name.data(), name.count())).toString().toUtf8();
    return kivo::intern(kivo::string_ref(v.constData(), int32_t(v.size())));
  }
  void setValue(kivo::string_ref name, kivo::stable_string value) override {
    settings_.setValue(QString::fromUtf8(name.data(), name.count()), QString::fromUtf8(value.data(), value.size()));
  }

 private:
  QSettings settings_;
};

void persistentRead_ours(benchmark::State& state) {
  settings_bench::TmpfsFolder tmp;
  const QString file = QString::fromStdString(tmp.text + "/persistentStorage.ini");
  Softphone::PersistentStorage::PersistentStorageServiceImpl service(
      kivo::auto_ptr<PreferenceKeys::KeyStorage>(new IniStorage(file)));
  service.translationsModeKey().setValueFromString("on");
  int64_t on = 0;
  for (auto _ : state) on += PreferenceKeys::BasicKey::isOn(service.translationsModeKey());
  if (on != int64_t(state.iterations())) state.SkipWithError("value lost");
}

void persistentRead_qt(benchmark::State& state) {
  settings_bench::TmpfsFolder tmp;
  QSettings settings(QString::fromStdString(tmp.text + "/persistentStorage.ini"), QSettings::IniFormat);
  settings.setValue("isTranslationsModeEnabled", "on");
  const QString key = "isTranslationsModeEnabled";
  int64_t on = 0;
  for (auto _ : state) on += settings.value(key).toString() == QLatin1String("on");
  if (on != int64_t(state.iterations())) state.SkipWithError("value lost");
}

const std::vector<std::string>& hostTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    for (int i = 0; i < 100000; ++i) {
      switch (i % 4) {
        case 0: t.push_back("sip" + std::to_string(i) + ".example.org:5060"); break;
        case 1: t.push_back("user" + std::to_string(i) + "@mail.example.com"); break;
        case 2: t.push_back("pbx-" + std::to_string(i) + ".voice.example.net"); break;
        default: t.push_back("a" + std::to_string(i) + "@b"); break;
      }
    }
    return t;
  }();
  return texts;
}

void hostEmail_ours(benchmark::State& state) {
  kivo::xml::tree hostDescription("validator"), emailDescription("validator");
  hostDescription.attributes.set("type", "host");
  emailDescription.attributes.set("type", "email");
  auto host = Softphone::Mergeable::Validator::create(hostDescription);
  auto email = Softphone::Mergeable::Validator::create(emailDescription);
  std::vector<kivo::xml::tree> values;
  for (const std::string& t : hostTexts()) values.emplace_back(kivo::string_ref("p"), kivo::string_ref(t.data(), int32_t(t.size())));
  const kivo::xml::tree record;
  int64_t passed = 0;
  Softphone::Mergeable::Validator::Error e;  // one record for the run, as a validating caller keeps it
  for (auto _ : state) {
    for (const kivo::xml::tree& v : values) {
      passed += host->check(v, record, e);
      passed += email->check(v, record, e);
    }
  }
  benchmark::DoNotOptimize(passed);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(values.size()));
}

void hostEmail_icu(benchmark::State& state) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_DEFAULT, &status);
  if (U_FAILURE(status)) {
    state.SkipWithError("no IDNA");
    return;
  }
  char out[512];
  int64_t passed = 0;
  for (auto _ : state) {
    for (const std::string& t : hostTexts()) {
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      UErrorCode s = U_ZERO_ERROR;
      passed += uidna_nameToASCII_UTF8(idna, t.data(), int32_t(t.size()), out, sizeof out, &info, &s) > 0;
      const size_t at = t.find('@');
      passed += at != std::string::npos && t.rfind('.') > at;
    }
  }
  uidna_close(idna);
  benchmark::DoNotOptimize(passed);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(hostTexts().size()));
}

}  // namespace

BENCHMARK(keySetLoad_ours)->Name("KeySetLoad/ours");
BENCHMARK(keySetLoad_libxml2)->Name("KeySetLoad/libxml2");
BENCHMARK(persistentRead_ours)->Name("PersistentRead/ours");
BENCHMARK(persistentRead_qt)->Name("PersistentRead/qt");
BENCHMARK(hostEmail_ours)->Name("HostEmail/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(hostEmail_icu)->Name("HostEmail/icu")->Unit(benchmark::kMillisecond);

SOFTPHONE_BENCH_MAIN()

#include "Settings.h"

#include <string_view>
#include <unordered_map>

#include "TrellumBuildSecrets.h"
#include "kivo_charset.h"
#include "kivo_file_contents.h"
#include "kivo_incident.h"
#include "kivo_time.h"
#include "kivo_xml_parser.h"

namespace PreferenceKeys {

namespace fs = kivo::filesystem2;

namespace {

fs::path fileIn(const fs::path& folder, const char16_t* name) { return folder / kivo::wstring_ref(name); }

uint8_t hexValue(char c) {
  if (c >= '0' && c <= '9') return uint8_t(c - '0');
  if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
  return 0;
}

}  // namespace

// Where each key's element sits among the children of "preferences", so a
// read is a lookup rather than a walk over several hundred elements (a key
// also keeps the place where its value was last found, see getValueOf).
// Every answer is a hint, checked against the element it names; a stale one
// makes the index walk the children again. A name missing from an index
// that covers every child is absent.
struct Settings::PreferenceIndex {
  struct Slot {
    kivo::stable_string name;  // keeps the text the map's key points into
    int32_t index;
  };

  std::unordered_map<std::string_view, Slot> slots;
  const kivo::xml::tree* owner = nullptr;
  int32_t covered = -1;  // children indexed when the index is complete
  // The "preferences" section: its place among the root's children.
  const kivo::xml::tree* section = nullptr;
  int32_t sectionIndex = -1;
  kivo::stable_string sectionName = kivo::intern("preferences");

  // The first element of a name wins, as lookups by name find it.
  void remember(const kivo::stable_string& name, int32_t index) {
    Slot slot{name, index};
    const std::string_view view = slot.name.view();
    slots.emplace(view, static_cast<Slot&&>(slot));
  }
  void rebuild(const kivo::xml::tree& preferences) {
    slots.clear();
    slots.reserve(size_t(preferences.child_count()) * 2);
    for (int32_t i = 0; i < preferences.child_count(); ++i) remember(preferences.child(i).name, i);
    owner = &preferences;
    covered = preferences.child_count();
  }
  void forget() {
    slots.clear();
    owner = nullptr;
    covered = -1;
    section = nullptr;
    sectionIndex = -1;
  }
};

KeyProvider::~KeyProvider() = default;
AccountServices::~AccountServices() = default;
RewritingRules::~RewritingRules() = default;

Settings::Settings(const fs::path& dataFolder, AccountServices& accounts, kivo::string_ref installationText)
    : Storage::Aes::Typed<kivo::xml::tree>(fileIn(dataFolder, u"settings.sxml"), "settings"),
      dataFolder_(dataFolder),
      accounts_(&accounts),
      installationText_(installationText),
      index_(new PreferenceIndex) {}

Settings::~Settings() = default;

bool Settings::isLoaded() { return loaded; }

const kivo::xml::tree* Settings::preferencesSection() const {
  PreferenceIndex& index = *index_;
  const int32_t at = index.sectionIndex;
  if (at >= 0 && at < document_.child_count() && &document_.child(at) == index.section &&
      document_.child(at).name == index.sectionName)
    return index.section;
  const int32_t found = document_.find_index("preferences");
  if (found < 0) return nullptr;
  index.section = &document_.child(found);
  index.sectionIndex = found;
  return index.section;
}

int32_t Settings::preferenceIndex(const kivo::xml::tree& preferences, kivo::string_ref name) const {
  PreferenceIndex& index = *index_;
  auto valid = [&](int32_t i) {
    if (i >= preferences.child_count()) return false;
    const kivo::stable_string& element = preferences.child(i).name;
    return element.data() == name.data() ? element.length() == name.count() : element.ref() == name;
  };
  auto it = index.slots.find(name.view());
  if (it != index.slots.end()) {
    if (valid(it->second.index)) {
      return it->second.index;
    }
  } else if (index.owner == &preferences && index.covered == preferences.child_count()) {
    return -1;
  }
  index.rebuild(preferences);
  it = index.slots.find(name.view());
  return it != index.slots.end() && valid(it->second.index) ? it->second.index : -1;
}

kivo::stable_string Settings::getValue(kivo::string_ref name) {
  const kivo::xml::tree* preferences = preferencesSection();
  if (!preferences) return kivo::stable_string();
  const int32_t i = preferenceIndex(*preferences, name);
  return i < 0 ? kivo::stable_string() : preferences->child(i).data;
}

kivo::stable_string Settings::getValueOf(kivo::string_ref name, int32_t& hint) {
  const kivo::xml::tree* preferences = preferencesSection();
  if (!preferences) return kivo::stable_string();
  // Keys ask with their interned name, the same text block as the element's.
  if (hint >= 0 && hint < preferences->child_count()) {
    const kivo::xml::tree& element = preferences->child(hint);
    if (element.name.data() == name.data() && element.name.length() == name.count()) return element.data;
  }
  hint = preferenceIndex(*preferences, name);
  return hint < 0 ? kivo::stable_string() : preferences->child(hint).data;
}

void Settings::setValue(kivo::string_ref name, kivo::stable_string value) {
  store(kivo::intern(name), static_cast<kivo::stable_string&&>(value));
}

void Settings::store(const kivo::stable_string& name, kivo::stable_string value) {
  kivo::xml::tree& preferences = document_["preferences"];
  int32_t i = preferenceIndex(preferences, name.ref());
  if (i < 0) {
    preferences.add(name);
    i = preferences.child_count() - 1;
    index_->remember(preferences.child(i).name, i);
    if (index_->owner == &preferences && index_->covered == i) index_->covered = i + 1;
  }
  preferences.child(i).data = static_cast<kivo::stable_string&&>(value);
}

void Settings::onLoaded(bool fromFile) {
  index_->forget();
  if (document_.name.empty()) document_.name = kivo::intern("settings");
  const kivo::xml::tree* existing = preferencesSection();
  if (!existing || existing->child_count() == 0) {
    // Nothing stored yet (a first start): every default goes in, each key
    // once, without looking for elements that cannot be there.
    kivo::xml::tree& preferences = document_["preferences"];
    forEachKey([&preferences](BasicKey& key) { preferences.add(key.getNameText(), key.getDefaultValue()); });
    index_->forget();
    loadAccounts();
    return;
  }
  forEachKey([this, fromFile](BasicKey& key) {
    if (fromFile) {
      const kivo::xml::tree* preferences = preferencesSection();
      if (preferences && preferenceIndex(*preferences, key.getName()) >= 0) return;
    }
    store(key.getNameText(), key.getDefaultValue());
  });
  loadAccounts();
}

bool Settings::save() {
  if (unreadable) return false;
  kivo::xml::tree& accounts = getAccountsSection();
  for (int32_t i = 0; i < records_.size(); ++i) {
    if (i < accounts.child_count())
      accounts.child(i) = *records_[i];
    else
      accounts.add(*records_[i]);
  }
  if (!Storage::Aes::Typed<kivo::xml::tree>::save()) return false;
  saveDue_ = 0;
  return true;
}

kivo::string Settings::keyText() { return installationText_; }

kivo::array<uint8_t> Settings::key() {
  kivo::array<uint8_t> k;
  k.resize(16);
  const kivo::string_ref constant(TrellumBuildSecrets::settingsKeyConstant);
  for (int32_t i = 0; i < 16 && 2 * i + 1 < constant.count(); ++i)
    k[i] = uint8_t(hexValue(constant[2 * i]) << 4 | hexValue(constant[2 * i + 1]));
  const kivo::string text = keyText();
  for (const char c : text)
    for (uint8_t& b : k)
      if (b != static_cast<uint8_t>(c)) b ^= static_cast<uint8_t>(c);
  return k;
}

bool Settings::importLegacySettings() {
  const kivo::wstring legacy = fileIn(dataFolder_, u"settings.xml").native();
  if (fs::get_type(fileText()) != fs::type_not_found || fs::get_type(legacy) != fs::type_file) return true;
  kivo::string text;
  if (!kivo::file_contents::read(legacy, text)) {
    if (auto r = kivo::incident::report::error(KIVO_HERE); r.entry) r.append_message("Unable to load the old settings xml");
    return true;
  }
  const uint8_t mask = TrellumBuildSecrets::legacySettingsMask;
  for (int32_t i = 0; i < text.size(); ++i)
    if (static_cast<uint8_t>(text[i]) != mask) text[i] = char(static_cast<uint8_t>(text[i]) ^ mask);
  kivo::xml::tree parsed;
  if (!kivo::xml::parse(parsed, text.ref())) {
    if (auto r = kivo::incident::report::error(KIVO_HERE); r.entry)
      r.append_message("Unable to parse the old settings xml");
    return false;
  }
  setDocument(static_cast<kivo::xml::tree&&>(parsed));
  // The old file goes only once its contents are safely in the new one.
  if (save()) {
    int32_t removed = 1;
    fs::remove(legacy, &removed);
  }
  return true;
}

void Settings::setDocument(kivo::xml::tree&& document) {
  Storage::Aes::Typed<kivo::xml::tree>::setDocument(static_cast<kivo::xml::tree&&>(document));
  index_->forget();
}

kivo::xml::tree& Settings::getSpecific(kivo::string_ref name) { return document_["specific"][name]; }

void Settings::replaceDocument(const kivo::xml::tree& document) {
  document_ = document;
  index_->forget();
  loadAccounts();
}

void Settings::scheduleSave(int32_t seconds) {
  const int32_t due = kivo::time::now_unix_seconds() + seconds;
  if (saveDue_ == 0 || due < saveDue_) saveDue_ = due;
}

bool Settings::isSaveDue() const { return saveDue_ != 0 && saveDue_ < kivo::time::now_unix_seconds(); }

PlatformSettings::PlatformSettings(const fs::path& dataFolder, AccountServices& accounts, KeyProvider& keys)
    : Settings(dataFolder, accounts, kivo::string_ref()), keys_(&keys) {}

kivo::array<uint8_t> PlatformSettings::key() {
  kivo::array<uint8_t> k;
  k.resize(16);
  keys_->deriveKey(k.mut(), "Settings");
  return k;
}

}  // namespace PreferenceKeys

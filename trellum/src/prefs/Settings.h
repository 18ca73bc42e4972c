#pragma once
// The engine's settings store: one XML document, kept encrypted in
// "settings.sxml" in the data folder, holding the value of every preference
// key ("preferences"/<name>), the accounts ("accounts"/"account", with the
// active one's id in "active") and free-form sections per component
// ("specific"/<name>). It is the container in which the key set registers
// its keys. The account records are the engine's working copies of the
// account elements, aligned with them index by index; a save writes them
// back over the elements.
//
// The store takes no locks: one thread (the engine loop) at a time.
#include <cstdint>

#include "AccountServices.h"
#include "BasicKey.h"
#include "StorageTyped.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_filesystem2.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace PreferenceKeys {

// The platform's key routine: fills the output with key material that the
// same label gives again on the same installation.
class KeyProvider {
 public:
  virtual ~KeyProvider();
  virtual void deriveKey(kivo::array_ref<uint8_t> out, kivo::string_ref label) = 0;
};

class Settings : public Storage::Aes::Typed<kivo::xml::tree>, public Container {
 public:
  // installationText: the text that keyText returns (the platform's
  // installation text, the same for the life of an installation).
  Settings(const kivo::filesystem2::path& dataFolder, AccountServices& accounts, kivo::string_ref installationText);
  ~Settings() override;

  // The typed document.
  void onLoaded(bool fromFile) override;
  bool save() override;
  kivo::array<uint8_t> key() override;
  // Imports "settings.xml" of an older version once, while "settings.sxml"
  // does not exist yet. False only when the old file did not parse.
  virtual bool importLegacySettings();
  virtual kivo::string keyText();

  // The container: values live in "preferences".
  bool isLoaded() override;
  // The text of "preferences"/<name>; empty, and nothing created, when absent.
  kivo::stable_string getValue(kivo::string_ref name) override;
  void setValue(kivo::string_ref name, kivo::stable_string value) override;
  kivo::stable_string getValueOf(kivo::string_ref name, int32_t& hint) override;

  // Replaces the document and marks it loaded (the accounts stay as they were).
  void setDocument(kivo::xml::tree&& document);
  // "specific"/<name>, created when missing.
  kivo::xml::tree& getSpecific(kivo::string_ref name);
  // Replaces the whole document by a copy and loads the accounts again;
  // neither fills key defaults nor saves.
  void replaceDocument(const kivo::xml::tree& document);
  // A save is due after the given seconds, unless one is due earlier.
  void scheduleSave(int32_t seconds);
  bool isSaveDue() const;
  // Unix seconds after which a save is due; 0 when none is scheduled.
  int32_t saveDueTime() const noexcept { return saveDue_; }

  // Accounts. Indexes are positions in the records; ids compare byte for byte.
  void loadAccounts();
  kivo::xml::tree& getAccountsSection();
  int32_t accountCount() const noexcept { return records_.size(); }
  int32_t indexOfAccount(kivo::string_ref id) const;
  kivo::xml::tree* findAccount(kivo::string_ref id);
  kivo::xml::tree& getAccountAt(int32_t index);
  kivo::string_ref getAccountIdAt(int32_t index) const;
  bool isAccountEnabledAt(int32_t index) const;
  bool isAccountEnabled(kivo::string_ref id) const;
  bool isAccountImportedAt(int32_t index) const;
  kivo::array<int32_t> getEnabledAccountIndexes() const;
  kivo::array<int32_t> getDisabledAccountIndexes() const;
  kivo::string getActiveAccountId() const;
  kivo::xml::tree* getActiveAccount();
  bool hasActiveAccount() const;
  bool setActiveAccountId(kivo::string_ref id);
  bool ensureActiveAccount();
  // Adds a new account at index 0, or replaces the one with its id in
  // place. Refuses an element not named "account" and an id beginning with
  // "@"; an empty id gets a generated one.
  bool addAccount(const kivo::xml::tree& account);
  kivo::auto_ptr<kivo::xml::tree> removeAccount(kivo::string_ref id);
  // The target index counts positions after the removal.
  void moveAccount(int32_t from, int32_t to);
  // The account whose "selector" equals the text (ASCII case ignored);
  // failing that, for texts of at least 4 characters, the first whose
  // selector begins with it.
  kivo::xml::tree* findAccountBySelector(kivo::string_ref text);
  // Removes every imported account that the check refuses; the number removed.
  int32_t removeImportedAccounts(const kivo::callback<bool(const kivo::xml::tree&)>& isValid);
  // Turns the per-account rewriting contents of older versions into rules
  // and carries the result into the records. Does not save.
  void migrateLegacyRewriting();

 protected:
  kivo::filesystem2::path dataFolder_;

 private:
  struct PreferenceIndex;
  const kivo::xml::tree* preferencesSection() const;
  void store(const kivo::stable_string& name, kivo::stable_string value);
  int32_t preferenceIndex(const kivo::xml::tree& preferences, kivo::string_ref name) const;

  AccountServices* accounts_;
  kivo::string installationText_;
  int32_t saveDue_ = 0;
  kivo::array<kivo::auto_ptr<kivo::xml::tree>> records_;
  kivo::auto_ptr<PreferenceIndex> index_;
};

// The desktop store: its key comes from the platform's key routine.
class PlatformSettings : public Settings {
 public:
  PlatformSettings(const kivo::filesystem2::path& dataFolder, AccountServices& accounts, KeyProvider& keys);
  kivo::array<uint8_t> key() override;

 private:
  KeyProvider* keys_;
};

}  // namespace PreferenceKeys

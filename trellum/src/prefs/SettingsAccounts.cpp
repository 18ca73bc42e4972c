#include "RandomId.h"
#include "Settings.h"
#include "kivo_str.h"

namespace PreferenceKeys {

namespace {

bool isEnabledElement(const kivo::xml::tree& account) {
  return account.attributes["disabled"].value.ref() != kivo::string_ref("1");
}

bool isImportedElement(const kivo::xml::tree& account) {
  return account.attributes["import"].value.ref() == kivo::string_ref("1");
}

kivo::string_ref idOf(const kivo::xml::tree& account) { return account.attributes["id"].value.ref(); }

bool hasStep(const RewritingRules& rules, bool condition, int32_t type, kivo::string_ref param) {
  for (int32_t r = 0; r < rules.ruleCount(); ++r)
    for (const auto& step : condition ? rules.conditions(r) : rules.actions(r))
      if (step.type == type && step.param.ref() == param) return true;
  return false;
}

RewritingRules::Step step(int32_t type, kivo::string_ref param) {
  RewritingRules::Step s;
  s.type = type;
  s.param = kivo::string(param);
  return s;
}

}  // namespace

kivo::xml::tree& Settings::getAccountsSection() { return document_["accounts"]; }

void Settings::loadAccounts() {
  // Records always mirror the elements: a second load starts them over.
  records_.clear();
  kivo::xml::tree& accounts = getAccountsSection();
  const kivo::string active(static_cast<const kivo::xml::tree&>(accounts).attributes["active"].value.ref());
  bool activeFound = false;
  int32_t firstEnabled = -1;
  for (int32_t i = 0; i < accounts.child_count();) {
    kivo::xml::tree& account = accounts.child(i);
    account.attributes["disabled"];
    account.attributes["import"];
    account.attributes["id"];
    // An account without an id cannot be addressed. Imported accounts stay:
    // the validation that provisioning runs on them decides their fate.
    if (idOf(account).empty()) {
      accounts.remove(i);
      continue;
    }
    const bool enabled = isEnabledElement(account);
    if (enabled && firstEnabled < 0) firstEnabled = i;
    if (!activeFound && enabled && idOf(account) == active.ref()) activeFound = true;
    ++i;
  }
  for (int32_t i = 0; i < accounts.child_count(); ++i)
    records_.push_back(accounts_->makeTagged(accounts.child(i), "legacy", 1));
  if (!activeFound && firstEnabled >= 0) setActiveAccountId(idOf(accounts.child(firstEnabled)));
}

int32_t Settings::indexOfAccount(kivo::string_ref id) const {
  for (int32_t i = 0; i < records_.size(); ++i)
    if (idOf(*records_[i]) == id) return i;
  return -1;
}

kivo::xml::tree* Settings::findAccount(kivo::string_ref id) {
  const int32_t i = indexOfAccount(id);
  return i < 0 ? nullptr : records_[i].get();
}

kivo::xml::tree& Settings::getAccountAt(int32_t index) { return *records_[index]; }
kivo::string_ref Settings::getAccountIdAt(int32_t index) const { return idOf(*records_[index]); }
bool Settings::isAccountEnabledAt(int32_t index) const { return isEnabledElement(*records_[index]); }
bool Settings::isAccountImportedAt(int32_t index) const { return isImportedElement(*records_[index]); }

bool Settings::isAccountEnabled(kivo::string_ref id) const {
  const int32_t i = indexOfAccount(id);
  return i >= 0 && isAccountEnabledAt(i);
}

kivo::array<int32_t> Settings::getEnabledAccountIndexes() const {
  kivo::array<int32_t> out;
  for (int32_t i = 0; i < records_.size(); ++i)
    if (isAccountEnabledAt(i)) out.push_back(i);
  return out;
}

kivo::array<int32_t> Settings::getDisabledAccountIndexes() const {
  kivo::array<int32_t> out;
  for (int32_t i = 0; i < records_.size(); ++i)
    if (!isAccountEnabledAt(i)) out.push_back(i);
  return out;
}

kivo::string Settings::getActiveAccountId() const {
  return kivo::string(document_["accounts"].attributes["active"].value.ref());
}

kivo::xml::tree* Settings::getActiveAccount() { return findAccount(getActiveAccountId().ref()); }

bool Settings::hasActiveAccount() const { return indexOfAccount(getActiveAccountId().ref()) >= 0; }

bool Settings::setActiveAccountId(kivo::string_ref id) {
  kivo::xml::tree& accounts = getAccountsSection();
  if (id.empty()) {
    accounts.attributes.set("active", kivo::string_ref());
    return true;
  }
  const int32_t i = indexOfAccount(id);
  if (i < 0) return false;
  const kivo::stable_string chosen = i < accounts.child_count() ? accounts.child(i).attributes["id"].value
                                                                 : records_[i]->attributes["id"].value;
  accounts.attributes.set("active", chosen);
  return true;
}

bool Settings::ensureActiveAccount() {
  const int32_t active = indexOfAccount(getActiveAccountId().ref());
  if (active >= 0 && isAccountEnabledAt(active)) return true;
  for (int32_t i = 0; i < records_.size(); ++i)
    if (isAccountEnabledAt(i)) return setActiveAccountId(getAccountIdAt(i));
  return false;
}

bool Settings::addAccount(const kivo::xml::tree& account) {
  if (account.name.ref() != kivo::string_ref("account")) return false;
  kivo::xml::tree copy(account);
  if (idOf(copy).empty()) copy.attributes.set("id", Softphone::generateRandomId(16).ref());
  if (idOf(copy).starts_with("@")) return false;
  kivo::xml::tree& accounts = getAccountsSection();
  const int32_t i = indexOfAccount(idOf(copy));
  if (i < 0) {
    accounts.insert(0, copy);
    records_.insert(0, kivo::auto_ptr<kivo::xml::tree>(new kivo::xml::tree(static_cast<kivo::xml::tree&&>(copy))));
    return true;
  }
  if (i < accounts.child_count())
    accounts.child(i) = copy;
  else
    accounts.add(copy);
  *records_[i] = static_cast<kivo::xml::tree&&>(copy);
  return true;
}

kivo::auto_ptr<kivo::xml::tree> Settings::removeAccount(kivo::string_ref id) {
  const int32_t i = indexOfAccount(id);
  if (i < 0) return kivo::auto_ptr<kivo::xml::tree>();
  kivo::xml::tree& accounts = getAccountsSection();
  if (i < accounts.child_count()) accounts.remove(i);
  kivo::auto_ptr<kivo::xml::tree> removed = static_cast<kivo::auto_ptr<kivo::xml::tree>&&>(records_[i]);
  records_.erase(i);
  if (!ensureActiveAccount()) setActiveAccountId(kivo::string_ref());
  return removed;
}

void Settings::moveAccount(int32_t from, int32_t to) {
  const int32_t n = records_.size();
  if (from < 0 || from >= n || to < 0 || to >= n || from == to) return;
  kivo::xml::tree& accounts = getAccountsSection();
  if (from < accounts.child_count() && to < accounts.child_count()) {
    kivo::auto_ptr<kivo::xml::tree> element = accounts.remove(from);
    accounts.insert(to, static_cast<kivo::auto_ptr<kivo::xml::tree>&&>(element));
  }
  kivo::auto_ptr<kivo::xml::tree> record = static_cast<kivo::auto_ptr<kivo::xml::tree>&&>(records_[from]);
  records_.erase(from);
  records_.insert(to, static_cast<kivo::auto_ptr<kivo::xml::tree>&&>(record));
}

kivo::xml::tree* Settings::findAccountBySelector(kivo::string_ref text) {
  if (text.empty()) return nullptr;
  for (auto& record : records_)
    if (kivo::str::equal_ignoring_case((*record)["selector"].data.ref(), text)) return record.get();
  // A short prefix could name several accounts and route a push to the
  // wrong one.
  if (text.count() < 4) return nullptr;
  for (auto& record : records_) {
    const kivo::string_ref selector = (*record)["selector"].data.ref();
    if (selector.count() >= text.count() && kivo::str::equal_ignoring_case(selector.first(text.count()), text))
      return record.get();
  }
  return nullptr;
}

int32_t Settings::removeImportedAccounts(const kivo::callback<bool(const kivo::xml::tree&)>& isValid) {
  int32_t removed = 0;
  for (int32_t i = 0; i < records_.size();) {
    if (isAccountImportedAt(i) && !isValid(*records_[i])) {
      removeAccount(getAccountIdAt(i));
      ++removed;
      continue;
    }
    ++i;
  }
  return removed;
}

void Settings::migrateLegacyRewriting() {
  kivo::xml::tree& accounts = getAccountsSection();
  for (int32_t a = 0; a < accounts.child_count(); ++a) {
    kivo::xml::tree& account = accounts.child(a);
    const bool enabled = account.attributes["disabled"].value.ref() != kivo::string_ref("1");
    kivo::xml::tree& rewriting = account["rewriting"];
    const kivo::xml::attributes kept = rewriting.attributes;
    kivo::auto_ptr<RewritingRules> rules = accounts_->loadAccountRules(rewriting);

    kivo::string countryCode, removeLeadingZero;
    if (enabled) {
      countryCode = kivo::string(account["defaultCountryCode"].data.ref());
      removeLeadingZero = kivo::string(account["removeLeadingZero"].data.ref());
    }

    kivo::xml::tree& replacements = account["replacements"];
    if (replacements.child_count() > 0) {
      const kivo::xml::tree* plus = replacements.find_by_attribute("replace", "from", "+");
      if (plus) {
        const kivo::string target(plus->attributes["to"].value.ref());
        if (target.ref() != kivo::string_ref("+")) {
          bool updated = false;
          for (int32_t r = 0; r < rules->ruleCount() && !updated; ++r) {
            const auto conditions = rules->conditions(r);
            const auto actions = rules->actions(r);
            if (conditions.size() == 1 && actions.size() == 1 && conditions[0].type == RewritingRules::StartsWith &&
                conditions[0].param.ref() == kivo::string_ref("+") && actions[0].type == RewritingRules::Replace) {
              rules->setActionParam(r, 0, target.ref());
              updated = true;
            }
          }
          if (!updated) {
            const RewritingRules::Step c[] = {step(RewritingRules::StartsWith, "+")};
            const RewritingRules::Step x[] = {step(RewritingRules::Replace, target.ref())};
            rules->appendRule(c, x);
          }
        }
      }
    }

    if (!countryCode.empty()) {
      accounts_->clearGlobalRules();
      if (removeLeadingZero.ref() == kivo::string_ref("1") && !hasStep(*rules, true, RewritingRules::StartsWith, "0")) {
        const RewritingRules::Step c[] = {step(RewritingRules::StartsWith, "0"), step(RewritingRules::LongerThan, "6")};
        const RewritingRules::Step x[] = {step(RewritingRules::Replace, countryCode.ref())};
        rules->appendRule(c, x);
      }
      if (!hasStep(*rules, true, RewritingRules::DoesntStartWith, "+")) {
        const RewritingRules::Step c[] = {step(RewritingRules::DoesntStartWith, "+"),
                                          step(RewritingRules::LongerThan, "6")};
        const RewritingRules::Step x[] = {step(RewritingRules::Prepend, countryCode.ref())};
        rules->appendRule(c, x);
      }
    }

    rules->save(rewriting);
    for (int32_t k = 0; k < kept.count(); ++k) rewriting.attributes.set(kept.at(k).name.ref(), kept.at(k).value);
    account.remove_all("replacements");
    account.remove_all("defaultCountryCode");
    account.remove_all("removeLeadingZero");
  }
  // The records are what a save writes: without this the old contents would
  // come back with the next save and the migration would run again at the
  // next start, clearing the global rules each time.
  loadAccounts();
}

}  // namespace PreferenceKeys

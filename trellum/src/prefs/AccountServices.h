#pragma once
// What the settings store needs of the account subsystem: the working copies
// of stored accounts (each field tagged with its origin) and the
// number-rewriting rules that the migration of older account contents
// rewrites. The engine registers the implementation when it is composed;
// the store only calls it.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace PreferenceKeys {

// A loaded list of number-rewriting rules, each a list of conditions and a
// list of actions, every step a (type, parameter) pair.
class RewritingRules {
 public:
  // Step types the store works with.
  enum : int32_t { StartsWith = 1, DoesntStartWith = 2, LongerThan = 6 };
  enum : int32_t { Replace = 1, Prepend = 2 };

  struct Step {
    int32_t type = 0;
    kivo::string param;
  };

  virtual ~RewritingRules();
  virtual int32_t ruleCount() const = 0;
  virtual kivo::array<Step> conditions(int32_t rule) const = 0;
  virtual kivo::array<Step> actions(int32_t rule) const = 0;
  virtual void setActionParam(int32_t rule, int32_t action, kivo::string_ref param) = 0;
  virtual void appendRule(kivo::array_const_ref<Step> conditions, kivo::array_const_ref<Step> actions) = 0;
  // Writes the rules into the element, replacing its contents.
  virtual void save(kivo::xml::tree& element) const = 0;
};

class AccountServices {
 public:
  virtual ~AccountServices();
  // A copy of the account whose child elements carry the attributes
  // "source" and "priority" (those that lack them get the given ones).
  virtual kivo::auto_ptr<kivo::xml::tree> makeTagged(const kivo::xml::tree& account, kivo::string_ref source,
                                                     int32_t priority) = 0;
  // The rules of an account's "rewriting" element, in the kind accounts
  // use for their own rules.
  virtual kivo::auto_ptr<RewritingRules> loadAccountRules(const kivo::xml::tree& rewriting) = 0;
  // Removes every rule of the engine's global number rewriter and saves it.
  virtual void clearGlobalRules() = 0;
};

}  // namespace PreferenceKeys

#pragma once
// Stand-in for what the settings store needs of the account subsystem:
// tagged working copies of accounts and number-rewriting rules in their XML
// form ("rule" / "conditions" / "condition" type param, "actions" / "action"
// type param; types by name). The engine's global rewriter is a rule
// document kept here; clearing it is counted.
#include <cstdint>

#include "AccountServices.h"

namespace fakes {

class FakeAccountServices : public PreferenceKeys::AccountServices {
 public:
  kivo::auto_ptr<kivo::xml::tree> makeTagged(const kivo::xml::tree& account, kivo::string_ref source,
                                             int32_t priority) override;
  kivo::auto_ptr<PreferenceKeys::RewritingRules> loadAccountRules(const kivo::xml::tree& rewriting) override;
  void clearGlobalRules() override;

  // The global rewriter's rule document and how often it was cleared.
  kivo::xml::tree globalRules{kivo::string_ref("rewriting")};
  int32_t globalClears = 0;
};

}  // namespace fakes

#include "FakeAccountServices.h"

#include "kivo_convert.h"

namespace fakes {

namespace {

using Step = PreferenceKeys::RewritingRules::Step;

const char* const conditionNames[] = {"",           "startsWith",  "doesntStartWith", "equals", "lengthEquals",
                                      "shorterThan", "longerThan", "networkType",     "ssid",   "contains",
                                      "numeric"};
const char* const actionNames[] = {"",         "replace",  "prepend",    "append",       "continue",
                                   "callThrough", "dialOut", "recordCall", "overrideDialAction", "setHeader",
                                   "rejectCall", "forwardCall", "answerImmediately", "overrideLocationPolicy",
                                   "showAlert"};

template <size_t N>
int32_t typeFromText(const char* const (&names)[N], kivo::string_ref text) {
  int32_t number = 0;
  if (kivo::convert::parse_int32(number, text) && number != 0) return number;
  for (size_t i = 1; i < N; ++i)
    if (text == kivo::string_ref(names[i])) return int32_t(i);
  return 0;
}

template <size_t N>
kivo::string_ref typeText(const char* const (&names)[N], int32_t type) {
  return type > 0 && size_t(type) < N ? kivo::string_ref(names[type]) : kivo::string_ref();
}

struct Rule {
  kivo::array<Step> conditions;
  kivo::array<Step> actions;
};

class Rules : public PreferenceKeys::RewritingRules {
 public:
  explicit Rules(const kivo::xml::tree& node) {
    for (const auto& child : node.children) {
      if (child->name.ref() != kivo::string_ref("rule")) continue;
      Rule rule;
      for (const auto& c : (*child)["conditions"].children)
        if (c->name.ref() == kivo::string_ref("condition"))
          rule.conditions.push_back(read(conditionNames, *c));
      for (const auto& a : (*child)["actions"].children)
        if (a->name.ref() == kivo::string_ref("action")) rule.actions.push_back(read(actionNames, *a));
      rules_.push_back(static_cast<Rule&&>(rule));
    }
  }
  int32_t ruleCount() const override { return rules_.size(); }
  kivo::array<Step> conditions(int32_t rule) const override { return rules_[rule].conditions; }
  kivo::array<Step> actions(int32_t rule) const override { return rules_[rule].actions; }
  void setActionParam(int32_t rule, int32_t action, kivo::string_ref param) override {
    rules_[rule].actions[action].param = kivo::string(param);
  }
  void appendRule(kivo::array_const_ref<Step> conditions, kivo::array_const_ref<Step> actions) override {
    Rule rule;
    rule.conditions.append(conditions);
    rule.actions.append(actions);
    rules_.push_back(static_cast<Rule&&>(rule));
  }
  void save(kivo::xml::tree& element) const override {
    if (element.name.empty()) element.name = kivo::intern("rewriting");
    element.clear();
    element.attributes.clear();
    element.data = kivo::stable_string();
    for (const Rule& rule : rules_) {
      kivo::xml::tree& r = element.add("rule");
      kivo::xml::tree& conditions = r.add("conditions");
      kivo::xml::tree& actions = r.add("actions");
      for (const Step& s : rule.conditions) write(conditionNames, conditions.add("condition"), s);
      for (const Step& s : rule.actions) write(actionNames, actions.add("action"), s);
    }
  }

 private:
  template <size_t N>
  static Step read(const char* const (&names)[N], const kivo::xml::tree& node) {
    Step s;
    s.type = typeFromText(names, node.attributes["type"].value.ref());
    s.param = kivo::string(node.attributes["param"].value.ref());
    return s;
  }
  template <size_t N>
  static void write(const char* const (&names)[N], kivo::xml::tree& node, const Step& s) {
    node.attributes.set("type", typeText(names, s.type));
    if (!s.param.empty()) node.attributes.set("param", s.param.ref());
  }

  kivo::array<Rule> rules_;
};

}  // namespace

kivo::auto_ptr<kivo::xml::tree> FakeAccountServices::makeTagged(const kivo::xml::tree& account,
                                                                kivo::string_ref source, int32_t priority) {
  kivo::auto_ptr<kivo::xml::tree> copy(new kivo::xml::tree(account.name));
  copy->attributes = account.attributes;
  const kivo::string priorityText(kivo::convert::int_to_text(priority).ref());
  for (const auto& child : account.children) {
    kivo::xml::tree& c = copy->add(*child);
    if (c.attributes.find_index("source") == c.attributes.count()) c.attributes.set("source", source);
    if (c.attributes.find_index("priority") == c.attributes.count()) c.attributes.set("priority", priorityText.ref());
  }
  return copy;
}

kivo::auto_ptr<PreferenceKeys::RewritingRules> FakeAccountServices::loadAccountRules(const kivo::xml::tree& rewriting) {
  return kivo::auto_ptr<PreferenceKeys::RewritingRules>(new Rules(rewriting));
}

void FakeAccountServices::clearGlobalRules() {
  ++globalClears;
  globalRules.clear();
}

}  // namespace fakes

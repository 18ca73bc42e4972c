#include "ProvisioningCondition.h"

#include "kivo_convert.h"
#include "kivo_hash_sha.h"
#include "kivo_hex.h"
#include "kivo_incident.h"
#include "kivo_str.h"

namespace Softphone::Provisioning {

namespace {

enum op : int32_t { equals, starts, ends, contains, has, hash, host_ends_with, unknown };

struct test {
  op kind = equals;
  bool negated = false;
  kivo::string_ref argument;
};

// Splits at the first ":"; "empty:" is the empty test.
test read_test(kivo::string_ref t) {
  test out;
  if (t == kivo::string_ref("empty:")) return out;
  const int32_t colon = t.find(':');
  if (colon == kivo::npos) {
    out.argument = t;
    return out;
  }
  kivo::string_ref name = t.first(colon);
  out.argument = t.skip(colon + 1);
  if (name.starts_with("!")) {
    out.negated = true;
    name = name.skip(1);
  }
  static const char* const names[] = {"", "starts", "ends", "contains", "has", "hash", "hostEndsWith"};
  out.kind = unknown;
  for (int32_t i = 0; i < 7; ++i)
    if (name == kivo::string_ref(names[i])) out.kind = static_cast<op>(i);
  return out;
}

struct evaluation {
  kivo::string_ref text;
  kivo::string digest;  // made by the first "hash" test

  const kivo::string& sha1() {
    if (digest.empty()) {
      kivo::hash::sha1::computer_optimized h;
      h.put(kivo::as_bytes(text));
      uint8_t d[20];
      h.finish_into(d);
      kivo::append_hex(digest, kivo::bytes_ref(d, 20), true);
    }
    return digest;
  }
};

// 1 true, 0 false, -1 when the whole alternative fails (a bad port).
int32_t run(const test& t, evaluation& e) {
  const kivo::string_ref text = e.text;
  switch (t.kind) {
    case equals:
      return text == t.argument;
    case starts:
      return text.starts_with(t.argument);
    case ends:
      return text.ends_with(t.argument);
    case contains:
      return !text.empty() && text.find(t.argument) != kivo::npos;
    case has:
      for (kivo::string_ref item : kivo::str::split(text, ",", kivo::npos, true))
        if (item == t.argument) return 1;
      return 0;
    case hash: {
      kivo::string lower(t.argument);
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      return e.sha1() == lower;
    }
    case host_ends_with: {
      kivo::string_ref host = text;
      int32_t colon = kivo::npos;
      for (int32_t i = text.count() - 1; i >= 0; --i)
        if (text[i] == ':') {
          colon = i;
          break;
        }
      if (colon != kivo::npos) {
        int64_t port = 0;
        if (!kivo::convert::parse_int(port, 0, 65535, text.skip(colon + 1))) return -1;
        host = text.first(colon);
      }
      return host.ends_with(t.argument);
    }
    case unknown:
      break;
  }
  return 0;
}

}  // namespace

ConditionResult evaluateCondition(kivo::string_ref expression, kivo::string_ref text) {
  if (expression.empty()) return ConditionResult::True;
  const kivo::array<kivo::string_ref> alternatives = kivo::str::split(expression, "|", kivo::npos, true);
  kivo::array<kivo::array<test>> parsed;
  for (kivo::string_ref alternative : alternatives) {
    kivo::array<test>& tests = parsed.push_back(kivo::array<test>());
    for (kivo::string_ref t : kivo::str::split(alternative, "&", kivo::npos, true)) {
      tests.push_back(read_test(t));
      if (tests.back().kind == unknown) {
        if (auto r = kivo::incident::report::warning(KIVO_HERE); r.entry) {
          r.append_message("Softphone::Provisioning::matchesCondition\nUnknown operator: the condition does not hold.");
          r.add_field("Condition", expression);
        }
        return ConditionResult::Invalid;
      }
    }
  }
  evaluation e{text, kivo::string()};
  for (const kivo::array<test>& tests : parsed) {
    bool holds = true;
    for (const test& t : tests) {
      const int32_t outcome = run(t, e);
      if (outcome < 0 || (outcome == 1) == t.negated) {
        holds = false;
        break;
      }
    }
    if (holds) return ConditionResult::True;
  }
  return ConditionResult::False;
}

bool matchesCondition(kivo::string_ref expression, kivo::string_ref text) {
  return evaluateCondition(expression, text) == ConditionResult::True;
}

bool conditionApplies(kivo::string_ref expression, bool negate, kivo::string_ref text) {
  const ConditionResult r = evaluateCondition(expression, text);
  if (r == ConditionResult::Invalid) return false;
  return (r == ConditionResult::True) != negate;
}

bool elementApplies(const kivo::xml::tree& element, kivo::string_ref text) {
  const int32_t at = element.attributes.find_index("condition");
  if (at >= element.attributes.size()) return true;
  const bool negate = element.attributes["negate"].value.ref() == kivo::string_ref("1");
  return conditionApplies(element.attributes.at(at).value.ref(), negate, text);
}

}  // namespace Softphone::Provisioning

#pragma once
// The condition language of provisioned elements: an element with the
// attribute "condition" (and "negate" = "1" to invert) applies only where
// its expression holds for a text the caller chooses (an account field, a
// value of the engine).
//
// An expression is alternatives separated by "|", each a list of tests
// separated by "&"; a test is operator ":" argument, "!" before the
// operator negates it. Operators: (none) equals, "starts", "ends",
// "contains", "has" (comma-separated item), "hash" (SHA-1 in hexadecimal),
// "hostEndsWith". An expression naming any other operator is invalid: it
// fails closed, negated or not, so a misspelt rule lets nothing through.
#include <cstdint>

#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace Softphone::Provisioning {

enum class ConditionResult : int32_t { False = 0, True = 1, Invalid = 2 };

// Evaluates the expression against the text (an invalid one is reported
// with one warning naming it).
ConditionResult evaluateCondition(kivo::string_ref expression, kivo::string_ref text);
// True exactly for ConditionResult::True.
bool matchesCondition(kivo::string_ref expression, kivo::string_ref text);
// Whether a conditional element applies: the outcome inverted by `negate`,
// and false for an invalid expression either way.
bool conditionApplies(kivo::string_ref expression, bool negate, kivo::string_ref text);
// The same from the element's "condition" and "negate" attributes; an
// element without a condition applies.
bool elementApplies(const kivo::xml::tree& element, kivo::string_ref text);

}  // namespace Softphone::Provisioning

#pragma once
// A message as a description gives it: its text, whether the text is still
// to be translated, and the translation context.
#include "kivo_stable_string.h"
#include "kivo_string.h"

namespace kivo::xml {
struct tree;
}

namespace Softphone {

struct LocalizableString {
  kivo::stable_string text;
  bool localizable = true;
  kivo::string context;

  LocalizableString() = default;
  // A built-in message: still to be translated, no context.
  explicit LocalizableString(kivo::string_ref t) : text(kivo::intern(t)) {}

  // The child of `element` named `key` in the user's language: the first
  // whose "lang" equals the user's locale tag, then its language alone (the
  // tag cut before "-"), then the same with the platform's locale name (cut
  // before "_"), then the first child of that name without a "lang";
  // otherwise `fallback`. Its text and "context" make the message; a child
  // chosen by language is localizable only when its "localizable" is "1", one
  // without a language unless it is "0".
  static LocalizableString fromNode(const kivo::xml::tree& element, kivo::string_ref key,
                                    const LocalizableString& fallback);
};

}  // namespace Softphone

#include "LocalizableString.h"

#include <string>

#include "kivo_xml_tree.h"
#include "platform/locale.h"

namespace Softphone {

namespace {

const kivo::xml::tree* childWithLang(const kivo::xml::tree& element, kivo::string_ref key, kivo::string_ref lang) {
  if (lang.empty()) return nullptr;
  for (const auto& child : element.children)
    if (child->name.ref() == key && child->attributes["lang"].value.ref() == lang) return child.get();
  return nullptr;
}

kivo::string_ref cutBefore(const std::string& tag, char separator) {
  const size_t at = tag.find(separator);
  return kivo::string_ref(tag.data(), int32_t(at == std::string::npos ? tag.size() : at));
}

}  // namespace

LocalizableString LocalizableString::fromNode(const kivo::xml::tree& element, kivo::string_ref key,
                                              const LocalizableString& fallback) {
  // The platform gives one name for both the user's language tag and its
  // locale name ("de-AT").
  const std::string tag = platform::locale::user_default_locale_name();
  const std::string localeName = tag;
  const kivo::string_ref whole(tag.data(), int32_t(tag.size()));
  const kivo::string_ref locale(localeName.data(), int32_t(localeName.size()));
  const kivo::xml::tree* chosen = nullptr;
  for (const kivo::string_ref& lang : {whole, cutBefore(tag, '-'), locale, cutBefore(localeName, '_')})
    if ((chosen = childWithLang(element, key, lang))) break;
  const bool byLang = chosen != nullptr;
  if (!chosen) {
    for (const auto& child : element.children)
      if (child->name.ref() == key && child->attributes["lang"].value.empty()) {
        chosen = child.get();
        break;
      }
  }
  if (!chosen) return fallback;
  LocalizableString s;
  s.text = chosen->data;
  s.context = kivo::string(chosen->attributes["context"].value.ref());
  const kivo::string_ref flag = chosen->attributes["localizable"].value.ref();
  s.localizable = byLang ? flag == kivo::string_ref("1") : flag != kivo::string_ref("0");
  return s;
}

}  // namespace Softphone

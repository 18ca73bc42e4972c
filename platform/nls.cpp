#include "platform/nls.h"

#include <locale.h>
#include <wchar.h>
#include <wctype.h>

#include <string>

namespace platform::nls {
namespace {

struct locales {
  locale_t folding = nullptr;
  locale_t collation = nullptr;
  locales() {
    folding = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    collation = newlocale(LC_COLLATE_MASK | LC_CTYPE_MASK, "", nullptr);
    if (collation == nullptr) collation = newlocale(LC_COLLATE_MASK | LC_CTYPE_MASK, "C.UTF-8", nullptr);
  }
};

const locales& the_locales() {
  static locales* l = new locales();  // used until the very end of the process
  return *l;
}

std::wstring folded(std::u32string_view s, locale_t loc) {
  std::wstring out;
  out.reserve(s.size());
  for (char32_t c : s) {
    wint_t w = wint_t(c);
    out.push_back(wchar_t(loc != nullptr ? towlower_l(w, loc) : (w < 128 ? wint_t(towlower(w)) : w)));
  }
  return out;
}

}  // namespace

int compare_ignore_case(std::u32string_view a, std::u32string_view b) {
  const locales& l = the_locales();
  std::wstring fa = folded(a, l.folding);
  std::wstring fb = folded(b, l.folding);
  int r;
  if (l.collation != nullptr) {
    r = wcscoll_l(fa.c_str(), fb.c_str(), l.collation);
    if (r == 0) r = fa.compare(fb);  // texts the collation cannot tell apart
  } else {
    r = fa.compare(fb);
  }
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

}  // namespace platform::nls

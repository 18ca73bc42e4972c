// fuzz-label: s01
// The XML parser on hostile text: whole, split in two at a byte the input
// chooses, and the namespace rewrites and writers on what it builds.
#include <cstdint>
#include <cstring>

#include "kivo_xml_parser.h"
#include "kivo_xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  kivo::xml::tree t;
  const bool ok = kivo::xml::parse(t, text);

  kivo::xml::tree_builder builder;
  kivo::xml::parser p(builder);
  const int32_t cut = size ? data[0] % int32_t(size) : 0;
  p.feed(text.first(cut));
  if (!p.failed() && !p.complete()) p.feed(text.skip(cut));
  if (p.complete() && builder.root() && text.find('<') == 0 && !(*builder.root() == t)) __builtin_trap();

  if (ok) {
    const kivo::string out = kivo::xml::tree::to_string(t);
    kivo::xml::tree back;
    // A raw NUL byte is kept as text and written as "&#0;", which no XML
    // reader accepts; everything else must read back.
    if (!kivo::xml::parse(back, out.ref()) && text.find('\0') == kivo::npos) __builtin_trap();
    (void)kivo::xml::tree::format(t, "pretty");
    kivo::xml::tree copy(t);
    kivo::xml::normalize_namespaces(copy);
    kivo::string_map m;
    m.set(kivo::string("urn:a"), kivo::string("a"));
    m.set(kivo::string("urn:b"), kivo::string());
    kivo::xml::canonicalize_prefixes(t, m);
    (void)kivo::xml::tree::to_string(copy);
  }
  return 0;
}

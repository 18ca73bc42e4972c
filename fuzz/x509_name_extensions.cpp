// fuzz-label: s03
// The Name, Extensions and GeneralNames readers over arbitrary bytes: what
// they accept writes back into something they read to an equal record.
#include <cstdint>
#include <cstdlib>

#include "kivo_public_key_cryptography_x509.h"

namespace x509 = kivo::public_key_cryptography::x509;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const x509::view input(data, int32_t(size));

  x509::name name;
  x509::view in = input;
  if (x509::read_name(name, in)) {
    if (in.data() < input.data() || in.data() + in.count() != input.data() + input.count()) abort();
    kivo::array<uint8_t> out;
    x509::write_name(out, name);
    x509::name again;
    x509::view written = out.ref();
    if (!x509::read_name(again, written) || !written.empty() || !x509::names_equal(name, again)) abort();
    for (const x509::relative_distinguished_name& rdn : name)
      for (const auto& entry : rdn) {
        x509::view value = entry.value.ref(), content;
        uint32_t tag = 0;
        kivo::string text;
        if (kivo::asn1::read_element(tag, content, value)) x509::attribute_value_text(text, tag, content);
      }
  }

  x509::extensions extensions;
  if (x509::read_extensions(extensions, input)) {
    kivo::array<uint8_t> out;
    x509::write_extensions(out, extensions);
    // A decoded value the writer cannot express in the form read (a bound
    // above 2^31, key usage bits past decipherOnly) may land among the other
    // extensions after one round; from then on the form is stable.
    x509::extensions again, third;
    if (!x509::read_extensions(again, out.ref())) abort();
    kivo::array<uint8_t> second, rewritten;
    x509::write_extensions(second, again);
    if (!x509::read_extensions(third, second.ref())) abort();
    x509::write_extensions(rewritten, third);
    if (!(rewritten == second)) abort();
  }

  kivo::array<x509::general_name> names;
  if (x509::read_general_names(names, input)) {
    kivo::array<uint8_t> out;
    x509::write_general_names(out, names);
    kivo::array<x509::general_name> again;
    if (!x509::read_general_names(again, out.ref()) || again.size() != names.size()) abort();
  }
  kivo::string text;
  x509::attribute_value_text(text, 30, input);
  x509::attribute_value_text(text, 28, input);
  x509::attribute_value_text(text, 19, input);
  return 0;
}

// fuzz-label: s12
// link: siplib
// Feature-event NOTIFY bodies on hostile input: the first line is the media
// type, the second the "boundary" parameter, the rest the body, handed to
// the NOTIFY handler of an idle synchroniser. Documents are stored or
// ignored; nothing crashes.
#include <cstdint>

#include "Broadsoft_Dfks.h"
#include "kivo_xml_tree.h"

namespace {

kivo::string_ref nextLine(kivo::string_ref& rest) {
  int32_t i = 0;
  while (i < rest.size() && rest[i] != '\n') ++i;
  const kivo::string_ref line(rest.data(), i);
  rest = i < rest.size() ? kivo::string_ref(rest.data() + i + 1, rest.size() - i - 1) : kivo::string_ref();
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  kivo::string_ref rest(reinterpret_cast<const char*>(data), int32_t(size));
  kivo::xml::tree contentType{kivo::stable_string(kivo::string_ref("Content-Type"))};
  contentType.attributes.set("type", nextLine(rest));
  const kivo::string_ref boundary = nextLine(rest);
  if (!boundary.empty()) contentType["Params"].attributes.set("boundary", boundary);
  Broadsoft::Dfks dfks{kivo::shared_ptr<kivo::message::dispatcher>()};
  dfks.notify(contentType, rest);
  dfks.notify(contentType, rest);
  return 0;
}

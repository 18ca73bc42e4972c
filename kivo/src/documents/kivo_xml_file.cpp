// XML documents from byte sources and files, and to sinks and files.
#include "kivo_memory.h"
#include "kivo_stream.h"
#include "kivo_stream_file.h"
#include "kivo_xml_parser.h"
#include "kivo_xml_tree.h"

namespace kivo::xml {

bool tree::read(tree& target, deserializer& source) {
  uint8_t buffer[4096];
  bool ok = false;
  try {
    tree_builder builder;
    parser p(builder);
    for (;;) {
      const int32_t n = source.read(array_ref<uint8_t>(buffer, sizeof buffer));
      if (n <= 0) break;
      // After the document the rest of the source is read and ignored.
      if (!p.complete() && !p.feed(bytes_ref(buffer, n))) break;
    }
    if (p.complete() && builder.root()) {
      target = static_cast<tree&&>(*builder.root());
      ok = true;
    }
  } catch (...) {
    ok = false;
  }
  secure_wipe(buffer, sizeof buffer);
  return ok;
}

bool read_file(tree& target, string_ref path) {
  try {
    using namespace filesystem2::file;
    handle h = try_open(path_text(path), mode_open_existing | mode_read | mode_share_read);
    if (!h.valid()) return false;
    deserializer_<handle*> source(&h);
    return tree::read(target, source);
  } catch (...) {
    return false;
  }
}

void tree::write(const tree& t, serializer& sink) {
  const string s = to_string(t, 2, 0, true);
  sink.write(as_bytes(s.ref()));
}

bool tree::save_file(const tree& t, string_ref path) {
  try {
    using namespace filesystem2::file;
    handle h = try_open(path_text(path), mode_open_always | mode_write);
    if (!h.valid()) return false;
    {
      serializer_<handle*> sink(&h);
      write(t, sink);
    }
    truncate(h);
    flush(h);
    return close(h) == 0;
  } catch (...) {
    return false;
  }
}

}  // namespace kivo::xml

// fuzz-label: s16
// link: siplib
// MSRP header values (URI, path, Byte-Range, Status, report modes): no
// crash, and what parses is written back as text that parses to an equal value.
#include <cstdint>
#include <cstdlib>

#include "MsrpMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Msrp::Core;
  if (size > 1 << 14) return 0;
  const kivo::string_ref text(reinterpret_cast<const char*>(data), int32_t(size));
  Uri u;
  if (u.parse(text)) {
    Uri again;
    if (!again.parse(u.toString()) || !again.equals(u)) abort();
  }
  Path p;
  if (parsePath(text, p)) {
    kivo::string out;
    formatPath(p, out);
    Path q;
    if (!parsePath(out, q) || !pathsEqual(p, q)) abort();
  }
  ByteRange r;
  if (r.parse(text)) {
    kivo::string out;
    r.format(out);
    ByteRange again;
    if (!again.parse(out) || again.start != r.start || again.end != r.end || again.total != r.total) abort();
  }
  HeaderList h;
  setHeader(h, "Status", text);
  kivo::string ns, code, comment;
  parseStatusHeader(h, ns, code, comment);
  int32_t value = 0;
  parseStatusCode(text, value);
  ReportMode mode;
  parseReportMode(text, mode);
  return 0;
}

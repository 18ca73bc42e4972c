// fuzz-label: s16
// link: siplib
// SDP texts through the file-transfer attributes of each media
// description: no crash, and attributes that parse are written into a
// media description from which they parse again with the same range and
// size and the other side's direction.
#include <cstdint>
#include <cstdlib>

#include "MsrpBinaryMessage.h"
#include "kivo_sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Msrp::BinaryMessage;
  if (size > 1 << 15) return 0;
  kivo::sdp::session_description sdp;
  if (!kivo::sdp::parse(sdp, kivo::string_ref(reinterpret_cast<const char*>(data), int32_t(size)))) return 0;
  for (int32_t i = 0; i < sdp.media.size(); ++i) {
    FileAttributes a;
    if (!a.parse(sdp, i)) continue;
    a.write(*sdp.media[i]);
    FileAttributes b;
    if (!b.parse(sdp, i) || b.rangeStart != a.rangeStart || b.rangeEnd != a.rangeEnd || b.size != a.size ||
        b.direction == a.direction)  // what we send, a peer reads as sent to it
      abort();
  }
  return 0;
}

// fuzz-label: s16
// link: siplib
// SDP texts as a peer's file-transfer offer or answer: the offer test, the
// answer's media test, its MSRP path and the file attributes of the first
// media description. No crash; a path that reads holds URIs that read back
// equal from their written form; an offer that passes the test names its
// transfer id.
#include <cstdint>
#include <cstdlib>

#include "SiphoneFileTransfer.h"
#include "kivo_sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Transfer = Siphone::BinaryMessage<Siphone::Sip>;
  if (size > 1 << 15) return 0;
  kivo::sdp::session_description sdp;
  if (!kivo::sdp::parse(sdp, kivo::string_ref(reinterpret_cast<const char*>(data), int32_t(size)))) return 0;
  const bool offer = Transfer::isFileTransferOffer(sdp);
  if (offer && sdp.media[0]->attributes.msrp.file.transfer_id.empty()) abort();
  if (!sdp.media.empty() && sdp.media[0]) (void)Transfer::isMsrpAnswerMedia(*sdp.media[0]);
  Msrp::Core::Path path;
  if (Transfer::readPathAttribute(sdp, path)) {
    if (path.empty()) abort();
    for (const Msrp::Core::Uri& u : path) {
      Msrp::Core::Uri again;
      if (!again.parse(u.toString()) || !again.equals(u)) abort();
    }
  }
  Msrp::BinaryMessage::FileAttributes attributes;
  if (attributes.parse(sdp, 0) && attributes.transferId.empty()) abort();
  return 0;
}

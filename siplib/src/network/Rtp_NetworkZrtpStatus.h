#pragma once
// How a finished ZRTP exchange shows in a stream's security record: the
// part of the key sink that does not depend on how the stream holds its
// SRTP context.
#include "Rtp_NetworkZrtp.h"
#include "Rtp_SessionRecords.h"

namespace Rtp::Private {

// Resets the record, then fills it from the result; call under the media
// record's lock.
void writeZrtpSecurityStatus(SessionRecords::SecurityStatus& status, const NetworkZrtp::IKeySink::Result& result);

}  // namespace Rtp::Private

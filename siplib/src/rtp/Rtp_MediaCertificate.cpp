#include "Rtp_MediaCertificate.h"

namespace Rtp {

Settings::Srtp_ prepareSrtpSettings(Settings::Srtp_ copy) { return copy; }

}  // namespace Rtp

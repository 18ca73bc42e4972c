#include "Rtp_SessionRecords.h"

#include "Rtp_AdaptiveJitterBuffer.h"
#include "Rtp_MediaContext.h"
#include "Rtp_NetworkSrtp.h"
#include "kivo_random_uniform.h"

namespace Rtp {

void SessionRecords::SecurityStatus::reset() {
  const bool keepActive = active;
  *this = SecurityStatus();
  active = keepActive;
}

SessionRecords::MediaRecord::MediaRecord(const kivo::string& sessionTag, const char* classWord,
                                         kivo::random::uniform::generator& random)
    : tag(sessionTag) {
  startSequence = sequence = random.next();
  ssrc = random.next();
  appendObjectTag(tag, classWord, this);
}

SessionRecords::MediaRecord::~MediaRecord() = default;

void SessionRecords::MediaRecord::refreshVoipMetrics() {
  if (lossStatistics == nullptr) return;
  kivo::critical_section_lock window(lossStatistics->lock);
  if (!lossStatistics->lossWindow || !lossStatistics->lossWindow->started) return;
  voipMetrics = lossStatistics->lossWindow->makeVoipMetrics();
  hasVoipMetrics = true;
}

SessionRecords::SessionRecords(MediaContext& context, int32_t sessionNumber, kivo::string_ref logName,
                               const void* session, Settings& settings, int32_t callDirection)
    : common_(context, sessionNumber, logName, session, settings, callDirection),
      audioRecord(common_.tag, "RtpAudioStream", context.random()),
      videoRecord(common_.tag, "RtpVideoStream", context.random()),
      zrtpMultistream(context.loop) {}

SessionRecords::~SessionRecords() = default;

}  // namespace Rtp

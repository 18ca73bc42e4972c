#pragma once
// The voice unit's echo-canceller manager: builds the canceller of the
// configured kind and dispatches every operation to it. A kind other than
// AECM or AEC3 builds nothing, and each operation then logs a Warning.
#include <cstdint>

#include "WebRTC_AEC.h"
#include "WebRTC_AEC3.h"
#include "WebRTC_AECM.h"
#include "WebRTC_Types.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"

namespace WebRTC {

class AECManager {
 public:
  AECManager(AecType type, int32_t rate, int32_t channels, bool noiseSuppression);
  ~AECManager();

  int32_t process(const int16_t* near, int32_t count, const int16_t* clean, int32_t cleanCount,
                  kivo::array<int16_t>& output, int16_t delayMs, AEC::DiagnosticsSink* sink);
  void bufferSpeaker(const int16_t* samples, int32_t count);
  void configureEchoMode(int32_t mode);
  void useNoiseSuppression(bool on);

  const AecType& type() const { return type_; }
  AEC* canceller() const;

 private:
  void unsupported(const char* operation) const;

  AecType type_;
  kivo::auto_ptr<AECM> aecm_;
  kivo::auto_ptr<AEC3> aec3_;
};

}  // namespace WebRTC

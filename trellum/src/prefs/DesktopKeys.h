#pragma once
// The desktop key set: the engine key set and the desktop's audio keys,
// added after all of the engine's keys.
#include "KeysBase.h"

namespace PreferenceKeys {

class Keys : public KeysBase {
 public:
  explicit Keys(Container& container);
  ~Keys() override;

  Key<bool> muteEveryoneElse;
  Key<WebRTC::AecType> aecType;
  Key<int32_t> aecMode;
  Key<bool> bnsInput;
  Key<bool> bnsOutput;
  Key<int32_t> bnaInput;
  Key<int32_t> bnaOutput;
  Key<bool> eventDrivenAudioOutput;
  Key<int32_t> audioThreadPriority;
  Key<int32_t> msSoundCardI2OLatency;
  Key<bool> audioUseDefaultSoundFormat;
  Key<int32_t> inputLowpassCutoff;
  Key<int32_t> inputHighpassCutoff;
  Key<int32_t> outputLowpassCutoff;
  Key<int32_t> outputHighpassCutoff;
  Key<bool> useSystemSampleRate;
  Key<bool> inputSystemEnhancements;
  Key<bool> outputSystemEnhancements;
  Key<bool> bypassEnhancements;
  Key<int32_t> inputAudioBufferTimeout;
  Key<int32_t> outputAudioBufferTimeout;
};

}  // namespace PreferenceKeys

#include "DesktopKeys.h"

namespace PreferenceKeys {

Keys::Keys(Container& c)
    : KeysBase(c),
      muteEveryoneElse(c, "muteEveryoneElse", false),
      aecType(c, "aecType", WebRTC::AecType(WebRTC::AecType::AEC3),
              kivo::auto_ptr<KeyValidator>(new StringEnumValidator<WebRTC::AecType>)),
      aecMode(c, "aecMode", -1),
      bnsInput(c, "bnsInput", false),
      bnsOutput(c, "bnsOutput", false),
      bnaInput(c, "bnaInput", -1),
      bnaOutput(c, "bnaOutput", -1),
      eventDrivenAudioOutput(c, "eventDrivenAudioOutput", true),
      audioThreadPriority(c, "audioThreadPriority", 2),
      msSoundCardI2OLatency(c, "msSoundCardI2OLatency", 30),
      audioUseDefaultSoundFormat(c, "audioUseDefaultSoundFormat", true),
      inputLowpassCutoff(c, "inputLowpassCutoff", 45),
      inputHighpassCutoff(c, "inputHighpassCutoff", 0),
      outputLowpassCutoff(c, "outputLowpassCutoff", 45),
      outputHighpassCutoff(c, "outputHighpassCutoff", 0),
      useSystemSampleRate(c, "useSystemSampleRate", true),
      inputSystemEnhancements(c, "inputSystemEnhancements", true),
      outputSystemEnhancements(c, "outputSystemEnhancements", true),
      bypassEnhancements(c, "bypassEnhancements", false),
      inputAudioBufferTimeout(c, "inputAudioBufferTimeout", -1),
      outputAudioBufferTimeout(c, "outputAudioBufferTimeout", -1) {}

Keys::~Keys() = default;

}  // namespace PreferenceKeys

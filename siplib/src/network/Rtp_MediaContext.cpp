#include "Rtp_MediaContext.h"

#include "kivo_convert.h"
#include "kivo_random_uniform.h"

namespace Rtp {

namespace {

// Byte order, a shorter text before a longer one it begins.
bool payloadNumberLess(const kivo::string& a, const kivo::string& b) noexcept { return a < b; }

}  // namespace

void buildCodecCatalogue(kivo::array<Settings::Codec>& out, kivo::array_const_ref<const Bridge::ICommonCodecInfo*> infos,
                         int32_t media) {
  for (const Bridge::ICommonCodecInfo* info : infos) {
    int32_t at = 0;
    bool present = false;
    for (; at < out.size(); ++at) {
      if (out[at].PayloadNumber == info->payloadNumber) {
        present = true;
        break;
      }
      if (payloadNumberLess(info->payloadNumber, out[at].PayloadNumber)) break;
    }
    if (present) continue;
    Settings::Codec c;
    c.Media = media;
    c.DisplayName = info->displayName;
    c.DisplayNameShort = info->displayNameShort;
    c.BitsPerSecond = info->bitsPerSecond;
    c.PayloadNumber = info->payloadNumber;
    if (media == Settings::MediaKind::Audio)
      c.AudioInfo.SampleRateInHertz = static_cast<const Bridge::IAudioCodecInfo*>(info)->sampleRate;
    out.insert(at, std::move(c));
  }
}

MediaContext* MediaContext::create(kivo::shared_ptr<kivo::message::dispatcher> loop, AudioCodecInfos audio,
                                   VideoCodecInfos video) {
  MediaContext* c = new MediaContext(std::move(loop), std::move(audio), std::move(video));
  c->useCount_ = 1;
  return c;
}

MediaContext::MediaContext(kivo::shared_ptr<kivo::message::dispatcher> l, AudioCodecInfos audio, VideoCodecInfos video)
    : loop(std::move(l)), audioInfos_(std::move(audio)), videoInfos_(std::move(video)) {
  random_ = &kivo::random::uniform::generator::acquire_thread_instance();
  for (const auto& i : audioInfos_) audioRegistry_.push_back(i.get());
  for (const auto& i : videoInfos_) videoRegistry_.push_back(i.get());
  buildCodecCatalogue(audioCodecs, audioRegistry(), Settings::MediaKind::Audio);
  buildCodecCatalogue(videoCodecs, videoRegistry(), Settings::MediaKind::Video);
}

MediaContext::~MediaContext() {
  buffers.clear();
  auxiliary.reset();
  videoIo.reset();
  audioIo.reset();
  videoRegistry_.clear();
  audioRegistry_.clear();
  videoInfos_.clear();
  audioInfos_.clear();
  videoCodecs.clear();
  audioCodecs.clear();
  kivo::random::uniform::generator::release_thread_instance();
  customInterfaceRating = InterfaceRating();
}

void MediaContext::releaseUse() noexcept {
  if (--useCount_ <= 0) delete this;
}

}  // namespace Rtp

namespace Rtp::Bridge {

int32_t clockRateOf(kivo::string_ref name) noexcept {
  const int32_t slash = name.find('/');
  if (slash == kivo::npos) return 0;
  int32_t value = 0;
  kivo::string_ref rest(name.data() + slash + 1, name.size() - slash - 1);
  return kivo::convert::parse_int32(value, rest) ? value : 0;
}

}  // namespace Rtp::Bridge

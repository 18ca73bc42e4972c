#pragma once
// The media context of one SIP or XMPP user agent, shared by all the RTP
// sessions of that agent through a use count: the codec descriptors and the
// sorted codec catalogues made from them, the lock the audio and video paths
// take, the route to the agent's message loop, a use of the loop thread's
// uniform random generator and the engine's optional interface rating.
//
// Every holder lives on the agent's one loop thread, so the use count is a
// plain integer.
#include <cstdint>
#include <type_traits>

#include "RtpSettings.h"
#include "Rtp_CodecInfo.h"
#include "Rtp_NetworkZrtpShared.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_critical_section.h"
#include "kivo_message.h"
#include "kivo_net_interface_detector.h"

namespace kivo::random::uniform {
class generator;
}
namespace kivo::network {
class communicator2;
}

namespace Rtp {
namespace Private {
struct SharedContext;
struct NetworkSecurityLayers;
namespace AudioIo {
class AudioIo;
}
namespace VideoIo {
class VideoIo;
}
}  // namespace Private

class MediaContext {
 public:
  // Owns the media I/O, whose types belong to a layer above the context's:
  // the object is deleted through a deleter taken where it was handed over,
  // where its type is complete.
  template <class T>
  class IoOwner {
   public:
    IoOwner() noexcept = default;
    IoOwner(const IoOwner&) = delete;
    IoOwner& operator=(const IoOwner&) = delete;
    ~IoOwner() { reset(); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Takes the object over; the previous one is deleted unless it is the
    // same object.
    template <class U>
      requires std::is_convertible_v<U*, T*>
    void reset(U* p) noexcept {
      T* old = p_;
      void (*oldDelete)(T*) = delete_;
      p_ = p;
      delete_ = p ? &deleteAs<U> : nullptr;
      if (old != nullptr && old != p) oldDelete(old);
    }
    void reset() noexcept {
      T* old = p_;
      void (*oldDelete)(T*) = delete_;
      p_ = nullptr;
      delete_ = nullptr;
      if (old != nullptr) oldDelete(old);
    }

   private:
    template <class U>
    static void deleteAs(T* p) noexcept {
      delete static_cast<U*>(p);
    }
    T* p_ = nullptr;
    void (*delete_)(T*) = nullptr;
  };

  using AudioCodecInfos = kivo::array<kivo::auto_ptr<Bridge::IAudioCodecInfo>>;
  using VideoCodecInfos = kivo::array<kivo::auto_ptr<Bridge::ICommonCodecInfo>>;
  // Rates and reorders the feasible interfaces of a session's networks.
  using InterfaceRating = kivo::callback<void(kivo::array<kivo::network::interface_description>&)>;

  MediaContext(const MediaContext&) = delete;
  MediaContext& operator=(const MediaContext&) = delete;

  // Takes the descriptor lists over and returns the context with one use
  // (the caller's). Must run on the loop thread that will own the sessions.
  static MediaContext* create(kivo::shared_ptr<kivo::message::dispatcher> loop, AudioCodecInfos audio,
                              VideoCodecInfos video);

  // Use counting; the last release destroys the context.
  void addUse() noexcept { ++useCount_; }
  void releaseUse() noexcept;
  int32_t useCount() const noexcept { return useCount_; }

  kivo::critical_section lock;
  kivo::shared_ptr<kivo::message::dispatcher> loop;
  InterfaceRating customInterfaceRating;
  // The engine's one boolean media option, set once at start.
  bool option = false;
  kivo::random::uniform::generator& random() const noexcept { return *random_; }

  // One record per descriptor, ordered by the bytes of the payload number
  // (a shorter text before a longer one it begins); a descriptor whose
  // number is already listed is left out.
  kivo::array<Settings::Codec> audioCodecs;
  kivo::array<Settings::Codec> videoCodecs;

  // The codec registries the negotiation searches.
  const AudioCodecInfos& audioCodecInfos() const noexcept { return audioInfos_; }
  const VideoCodecInfos& videoCodecInfos() const noexcept { return videoInfos_; }
  // The same registries as plain descriptor lists.
  const kivo::array<const Bridge::ICommonCodecInfo*>& audioRegistry() const noexcept { return audioRegistry_; }
  const kivo::array<const Bridge::ICommonCodecInfo*>& videoRegistry() const noexcept { return videoRegistry_; }

  // Owned by the context and released with it: an auxiliary object of the
  // media paths and byte buffers they park here.
  struct Auxiliary {
    virtual ~Auxiliary() = default;
  };
  kivo::auto_ptr<Auxiliary> auxiliary;
  kivo::array<kivo::array<uint8_t>> buffers;

  // The total hashes of every ZRTP exchange of the context's sessions.
  ZrtpTotalHashes zrtpTotalHashes;

  // What the sessions' stream networks are built on, set by the owner
  // before the first offer or answer: the media sockets' shared context,
  // the communicator (interfaces and their constraints, name resolution,
  // NAT64 detection) and the security layers of every stream network (none:
  // DTLS and ZRTP absent). A session without sockets or communicator makes
  // no networks.
  Private::SharedContext* sockets = nullptr;
  kivo::network::communicator2* communicator = nullptr;
  const Private::NetworkSecurityLayers* securityLayers = nullptr;

  // The audio and video I/O of every session of the context, installed by
  // the owner (which knows the device controllers) before the first call;
  // owned and destroyed with the context, video first. A stream of a
  // context without one runs without media I/O.
  IoOwner<Private::AudioIo::AudioIo> audioIo;
  IoOwner<Private::VideoIo::VideoIo> videoIo;

 private:
  MediaContext(kivo::shared_ptr<kivo::message::dispatcher> loop, AudioCodecInfos audio, VideoCodecInfos video);
  ~MediaContext();

  kivo::random::uniform::generator* random_ = nullptr;
  AudioCodecInfos audioInfos_;
  VideoCodecInfos videoInfos_;
  kivo::array<const Bridge::ICommonCodecInfo*> audioRegistry_;
  kivo::array<const Bridge::ICommonCodecInfo*> videoRegistry_;
  int32_t useCount_ = 0;
};

// Fills a codec catalogue from descriptors (sorted, duplicates skipped).
void buildCodecCatalogue(kivo::array<Settings::Codec>& out, kivo::array_const_ref<const Bridge::ICommonCodecInfo*> infos,
                         int32_t media);

}  // namespace Rtp

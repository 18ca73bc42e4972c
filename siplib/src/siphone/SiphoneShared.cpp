#include "SiphoneShared.h"

#include "Rtp_Audio.h"
#include "Rtp_MediaContext.h"
#include "SiphoneCall.h"
#include "kivo_net_communicator2.h"
#include "kivo_random_uniform.h"

namespace Siphone {
namespace Private {

Shared::Shared(kivo::network::communicator2& network, Rtp::MediaContext::AudioCodecInfos audioCodecs,
               Rtp::MediaContext::VideoCodecInfos videoCodecs, kivo::auto_ptr<MediaFactory> media)
    : network_(&network), media_(std::move(media)) {
  // Two uses of the loop thread's generator keep it alive with the engine.
  kivo::random::uniform::generator::acquire_thread_instance();
  kivo::random::uniform::generator::acquire_thread_instance();
  context = Rtp::MediaContext::create(network.dispatcher(), std::move(audioCodecs), std::move(videoCodecs));
  if (media_) media_->attach(*context);
}

Shared::~Shared() {
  if (context) context->releaseUse();
  media_.reset();
  kivo::random::uniform::generator::release_thread_instance();
  kivo::random::uniform::generator::release_thread_instance();
}

void Shared::releaseReference() noexcept {
  if (--referenceCount <= 0) delete this;
}

template <class C>
kivo::handle2 Shared::addTo(kivo::array<C*>& list, C* call) {
  list.push_back(call);
  SharedRef self(this);
  kivo::array<C*>* where = &list;
  return kivo::handle2::from_callback([self, where, call] {
    for (int32_t i = where->size() - 1; i >= 0; --i)
      if ((*where)[i] == call) where->erase(i);
  });
}

kivo::handle2 Shared::add(Call<Sip>* call) { return addTo(sipCalls_, call); }
kivo::handle2 Shared::add(Call<Xmpp>* call) { return addTo(xmppCalls_, call); }

}  // namespace Private

namespace {

// Byte order, the shorter text first on a common prefix.
int compareNames(kivo::string_ref a, kivo::string_ref b) noexcept {
  const int32_t n = a.count() < b.count() ? a.count() : b.count();
  for (int32_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return uint8_t(a[i]) < uint8_t(b[i]) ? -1 : 1;
  return a.count() == b.count() ? 0 : (a.count() < b.count() ? -1 : 1);
}

const Engine::Codec* findCodec(const kivo::array<Engine::Codec>& table, kivo::string_ref name) noexcept {
  int32_t lo = 0, hi = table.size();
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int c = compareNames(table[mid].PayloadNumber.ref(), name);
    if (c == 0) return &table[mid];
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return nullptr;
}

}  // namespace

Engine::Engine(kivo::network::communicator2& network, kivo::auto_ptr<Rtp::MediaContext::AudioCodecInfos> audioCodecs,
               kivo::auto_ptr<Rtp::MediaContext::VideoCodecInfos> videoCodecs, kivo::auto_ptr<MediaFactory> media)
    : shared_(new Private::Shared(network,
                                  audioCodecs ? std::move(*audioCodecs) : Rtp::MediaContext::AudioCodecInfos(),
                                  videoCodecs ? std::move(*videoCodecs) : Rtp::MediaContext::VideoCodecInfos(),
                                  std::move(media))) {}

const kivo::array<Engine::Codec>& Engine::audioCodecs() const noexcept { return shared_->mediaContext().audioCodecs; }
const kivo::array<Engine::Codec>& Engine::videoCodecs() const noexcept { return shared_->mediaContext().videoCodecs; }
const Engine::Codec* Engine::findAudioCodec(kivo::string_ref name) const noexcept { return findCodec(audioCodecs(), name); }
const Engine::Codec* Engine::findVideoCodec(kivo::string_ref name) const noexcept { return findCodec(videoCodecs(), name); }

void Engine::setInterfaceRatingFunction(Rtp::MediaContext::InterfaceRating rating) {
  shared_->mediaContext().customInterfaceRating = std::move(rating);
}

void Engine::setMediaOption(bool value) { shared_->mediaContext().option = value; }

void Engine::enableNoiseSubtraction(bool enabled) {
  if (Rtp::Private::AudioIo::AudioIo* io = shared_->mediaContext().audioIo.get()) io->setNoiseSubtraction(enabled);
}

void CallGroup::add(Private::BasicCall& call) {
  MediaSession* anchor = nullptr;
  for (int32_t i = members.size() - 1; i >= 0 && !anchor; --i) anchor = members[i]->session();
  members.push_back(&call);
  if (anchor && call.session()) {
    call.session()->joinGroup(*anchor);
    call.session()->activateGroup(activation != 0);
  }
}

}  // namespace Siphone

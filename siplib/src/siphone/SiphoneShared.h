#pragma once
// The phone engine's one shared part per process: the lists of live calls
// of every account (SIP and XMPP apart), the call counter, the media
// context with its codec tables, the media factory that makes the calls'
// media sessions, and the network context and address list the protocol
// stacks are built with. Also the group of calls joined into a conference.
//
// Everything runs on the engine's message-loop thread; the counts are plain.
#include <cstdint>

#include "RtpSettings.h"
#include "Rtp_MediaContext.h"
#include "SiphoneMedia.h"
#include "Sip_Shared.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_handle.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"

namespace kivo::network {
class communicator2;
}

namespace Siphone {

// Protocol tags of the generic calls and user agents.
struct Sip;
struct Xmpp;
template <class P>
class Call;

namespace Private {

class BasicCall;

class Shared {
 public:
  Shared(kivo::network::communicator2& network, Rtp::MediaContext::AudioCodecInfos audioCodecs,
         Rtp::MediaContext::VideoCodecInfos videoCodecs, kivo::auto_ptr<MediaFactory> media);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  void addReference() noexcept { ++referenceCount; }
  // The last release destroys the shared part.
  void releaseReference() noexcept;

  // The number of a new call: the counter, then incremented.
  uint32_t nextCallNumber() noexcept { return callCounter++; }
  // Lists the call until the returned handle goes.
  kivo::handle2 add(Call<Sip>* call);
  kivo::handle2 add(Call<Xmpp>* call);
  const kivo::array<Call<Sip>*>& sipCalls() const noexcept { return sipCalls_; }
  const kivo::array<Call<Xmpp>*>& xmppCalls() const noexcept { return xmppCalls_; }
  int32_t activeCallCount() const noexcept { return sipCalls_.size() + xmppCalls_.size(); }

  kivo::network::communicator2& network() const noexcept { return *network_; }
  ::Sip::GlobalContext& addressList() noexcept { return addresses; }
  Rtp::MediaContext& mediaContext() const noexcept { return *context; }
  MediaFactory& media() const noexcept { return *media_; }

 private:
  ~Shared();
  template <class C>
  kivo::handle2 addTo(kivo::array<C*>& list, C* call);

  int32_t referenceCount = 0;
  uint32_t callCounter = 1;
  kivo::array<Call<Sip>*> sipCalls_;
  kivo::array<Call<Xmpp>*> xmppCalls_;
  kivo::network::communicator2* network_;
  ::Sip::GlobalContext addresses;
  Rtp::MediaContext* context = nullptr;
  kivo::auto_ptr<MediaFactory> media_;
};

// A counted reference to the shared part.
class SharedRef {
 public:
  SharedRef() noexcept = default;
  explicit SharedRef(Shared* s) noexcept : p(s) {
    if (p) p->addReference();
  }
  SharedRef(const SharedRef& o) noexcept : SharedRef(o.p) {}
  SharedRef& operator=(const SharedRef& o) noexcept {
    SharedRef(o).swap(*this);
    return *this;
  }
  ~SharedRef() {
    if (p) p->releaseReference();
  }
  void swap(SharedRef& o) noexcept { std::swap(p, o.p); }
  Shared* operator->() const noexcept { return p; }
  Shared& operator*() const noexcept { return *p; }
  Shared* get() const noexcept { return p; }

 private:
  Shared* p = nullptr;
};

}  // namespace Private

// The engine context's handle of the shared part.
class Engine {
 public:
  using Codec = Rtp::Settings::Codec;
  Engine(kivo::network::communicator2& network, kivo::auto_ptr<Rtp::MediaContext::AudioCodecInfos> audioCodecs,
         kivo::auto_ptr<Rtp::MediaContext::VideoCodecInfos> videoCodecs, kivo::auto_ptr<MediaFactory> media);

  // The media context's codec tables, sorted by codec name.
  const kivo::array<Codec>& audioCodecs() const noexcept;
  const kivo::array<Codec>& videoCodecs() const noexcept;
  // Exact name (byte order, the shorter first on a common prefix); null
  // when no entry has it.
  const Codec* findAudioCodec(kivo::string_ref name) const noexcept;
  const Codec* findVideoCodec(kivo::string_ref name) const noexcept;
  // Replaces the interface rating of the media sessions; an empty callback
  // removes it.
  void setInterfaceRatingFunction(Rtp::MediaContext::InterfaceRating rating);
  // Passes the engine's boolean media option on to the media context.
  void setMediaOption(bool value);
  // Switches the spectral noise subtractor of the media context's audio
  // I/O; nothing without an audio I/O.
  void enableNoiseSubtraction(bool enabled);

  Private::Shared& shared() const noexcept { return *shared_; }

 private:
  Private::SharedRef shared_;
};

// A first-in-first-out ring without an upper bound: appending to a full
// ring grows it by one slot at the position of the oldest element.
template <class T>
class Ring {
 public:
  int32_t count() const noexcept { return int32_t(write - read); }
  void push(T value) {
    const uint32_t size = uint32_t(slots.size());
    if (size == 0) {
      slots.push_back(std::move(value));
      write = read + 1;
      return;
    }
    if (write - read == size) {
      // Full: normalise, then open a slot where the oldest element is; the
      // new element takes it and the oldest moves up by one.
      read %= size;
      write = size + read;
      slots.insert(int32_t(read), std::move(value));
      // The new element sits just before the oldest: the newest position.
      ++read;
      write += 2;
      return;
    }
    slots[int32_t(write % size)] = std::move(value);
    ++write;
  }
  // The oldest element; the ring must not be empty.
  T pop() {
    T out = std::move(slots[int32_t(read % uint32_t(slots.size()))]);
    ++read;
    return out;
  }
  T* peek() noexcept { return count() ? &slots[int32_t(read % uint32_t(slots.size()))] : nullptr; }
  int32_t capacity() const noexcept { return slots.size(); }

 private:
  kivo::array<T> slots;
  uint32_t read = 0;
  uint32_t write = 0;
};

// Calls joined into one conference share their media-session group.
class CallGroup {
 public:
  CallGroup() { members.reserve(2); }
  // Appends the call; its media session joins the group's media-session
  // group when it and some member have a session.
  void add(Private::BasicCall& call);
  // Stores the flag and switches the media-session group of the
  // conference on or off through the newest member that has a session.
  void activate(bool on);

  kivo::array<Private::BasicCall*> members;
  int32_t activation = 1;
};

}  // namespace Siphone

#include "RecorderMixer.h"

#include <algorithm>
#include <cstring>

#include "kivo_incident.h"

namespace Recorder {

Mixer::Mixer(int32_t chunkSize, int32_t maxLag, uint32_t mode) : chunkSize_(chunkSize), maxLag_(maxLag), mode_(mode) {}

Mixer::~Mixer() = default;

int32_t Mixer::addStream() {
  kivo::critical_section_lock g(streamsLock_);
  for (int32_t i = 0; i < streams_.count(); ++i)
    if (!streams_[i]) {
      streams_[i].reset(new Stream);
      return i;
    }
  streams_.push_back(kivo::auto_ptr<Stream>(new Stream));
  return streams_.count() - 1;
}

kivo::auto_ptr<Chunk> Mixer::takeBuffer(int32_t capacity) {
  kivo::auto_ptr<Chunk> b;
  {
    kivo::critical_section_lock g(poolLock_);
    if (!pool_.empty()) {
      b = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  if (!b) b.reset(new Chunk);
  b->reserve(capacity);
  b->clear();
  return b;
}

void Mixer::returnBuffer(kivo::auto_ptr<Chunk> buffer) {
  if (!buffer) return;
  kivo::critical_section_lock g(poolLock_);
  pool_.push_back(std::move(buffer));
}

int32_t Mixer::pooled() {
  kivo::critical_section_lock g(poolLock_);
  return pool_.count();
}

int32_t Mixer::queued(int32_t stream) {
  kivo::critical_section_lock g(streamsLock_);
  return stream < streams_.count() && streams_[stream] ? streams_[stream]->chunks.count() : 0;
}

void Mixer::push(int32_t i, const int16_t* samples, int32_t n) {
  bool firstDrop = false;
  {
    kivo::critical_section_lock g(streamsLock_);
    if (i < 0 || i >= streams_.count() || !streams_[i]) return;
    auto& chunks = streams_[i]->chunks;
    int32_t used = 0;
    if (!chunks.empty() && chunks.back()->count() < chunkSize_) {
      const int32_t k = std::min(n, chunkSize_ - chunks.back()->count());
      chunks.back()->append(kivo::array_const_ref<int16_t>(samples, k));
      used = k;
    }
    while (used < n) {
      kivo::auto_ptr<Chunk> c = takeBuffer(chunkSize_);
      const int32_t k = std::min(n - used, chunkSize_);
      c->append(kivo::array_const_ref<int16_t>(samples + used, k));
      used += k;
      chunks.push_back(std::move(c));
    }
    // A stream whose chunks nobody takes (no writer drains the mixer) keeps
    // only the newest: the recording stays bounded for the whole call.
    while (chunks.count() > queueLimit) {
      kivo::auto_ptr<Chunk> old = std::move(chunks[0]);
      chunks.erase(0);
      returnBuffer(std::move(old));
      firstDrop = dropped_.fetch_add(1) == 0;
    }
  }
  if (firstDrop) {
    if (auto r = kivo::incident::report::warning(KIVO_HERE); r.entry)
      r.append_message("Recorder::Mixer::push - nothing drains the mixer, oldest chunks dropped");
  }
}

kivo::auto_ptr<Chunk> Mixer::pull() {
  kivo::critical_section_lock g(streamsLock_);
  int32_t a = INT32_MAX, b = 0;
  bool any = false;
  for (const auto& s : streams_) {
    if (!s) continue;
    int32_t complete = s->chunks.count();
    if (complete > 0 && s->chunks.back()->count() < chunkSize_) --complete;
    a = std::min(a, complete);
    b = std::max(b, complete);
    any = true;
  }
  if (!any) return nullptr;
  const bool forced = draining() || b - a > maxLag_;
  if (a == 0 && !forced) return nullptr;
  kivo::auto_ptr<Chunk> out = produce(forced);
  if (out) framesDelivered_.fetch_add(mode_ == Mono ? out->count() : out->count() / 2);
  return out;
}

kivo::auto_ptr<Chunk> Mixer::produce(bool forced) {
  int32_t c = 0, b = INT32_MAX, base = -1;
  for (int32_t i = 0; i < streams_.count(); ++i) {
    const auto& s = streams_[i];
    if (!s) continue;
    if (s->chunks.empty()) {
      if (!forced) return nullptr;
      continue;
    }
    const int32_t count = s->chunks[0]->count();
    if (!forced && count < chunkSize_) return nullptr;
    if (count > c) {
      c = count;
      base = i;
    }
    b = std::min(b, count);
  }
  if (c == 0 || !(b == chunkSize_ || forced)) return nullptr;
  auto takeFirst = [](Stream& s) {
    kivo::auto_ptr<Chunk> first = std::move(s.chunks[0]);
    s.chunks.erase(0);
    return first;
  };
  if (mode_ == Mono) {
    kivo::auto_ptr<Chunk> out = takeFirst(*streams_[base]);
    out->resize(chunkSize_, 0);
    for (int32_t i = 0; i < streams_.count(); ++i) {
      if (i == base || !streams_[i] || streams_[i]->chunks.empty()) continue;
      kivo::auto_ptr<Chunk> other = takeFirst(*streams_[i]);
      for (int32_t j = 0; j < other->count() && j < chunkSize_; ++j)
        (*out)[j] = int16_t(std::clamp(int32_t((*out)[j]) + (*other)[j], -32768, 32767));
      returnBuffer(std::move(other));
    }
    return out;
  }
  const int32_t slots = streams_.count();
  kivo::auto_ptr<Chunk> out = takeBuffer(chunkSize_);
  out->resize(slots * chunkSize_, 0);
  for (int32_t i = 0; i < slots; ++i) {
    if (!streams_[i] || streams_[i]->chunks.empty()) continue;
    kivo::auto_ptr<Chunk> s = takeFirst(*streams_[i]);
    for (int32_t j = 0; j < s->count() && j < chunkSize_; ++j) (*out)[i + j * slots] = (*s)[j];
    returnBuffer(std::move(s));
  }
  return out;
}

// ---- the byte source

MixerDeserializer::~MixerDeserializer() { mixer_.returnBuffer(std::move(chunk_)); }

int32_t MixerDeserializer::copy(kivo::array_ref<uint8_t> buffer) {
  if (!chunk_) return 0;
  const int32_t left = (chunk_->count() - position_) * 2;
  if (left <= 0) {
    mixer_.returnBuffer(std::move(chunk_));
    return 0;
  }
  // Whole samples only, so a reader with an odd room never splits one.
  const int32_t n = std::min(buffer.count() & ~1, left);
  std::memcpy(buffer.data(), chunk_->data() + position_, size_t(n));
  position_ += n / 2;
  return n;
}

int32_t MixerDeserializer::read(kivo::array_ref<uint8_t> buffer) {
  if (buffer.count() == 0) return 0;
  const int32_t n = copy(buffer);
  if (n > 0) return n;
  chunk_ = mixer_.pull();
  position_ = 0;
  return copy(buffer);
}

int64_t MixerDeserializer::remaining() {
  if (chunk_ && position_ < chunk_->count()) return int64_t(chunk_->count() - position_) * 2;
  mixer_.returnBuffer(std::move(chunk_));
  chunk_ = mixer_.pull();
  position_ = 0;
  return chunk_ ? int64_t(chunk_->count()) * 2 : 0;
}

}  // namespace Recorder

#include "MsrpBinaryMessage.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kivo_exception.h"
#include "kivo_filesystem2.h"
#include "platform/clock.h"

namespace Msrp::BinaryMessage {

namespace fs = kivo::filesystem2;

Storage::~Storage() = default;
StorageProvider::~StorageProvider() = default;
Transfer::~Transfer() = default;

// ---- file storage

FileStorage::FileStorage(const kivo::wstring& path, fs::file::handle file, bool keep)
    : path_(path), file_(std::move(file)), keep_(keep) {}

kivo::auto_ptr<Storage> FileStorage::open(const kivo::wstring& path, int32_t mode, bool keep) {
  fs::file::open_result result;
  fs::file::handle h = fs::file::try_open(path, mode, &result);
  if (!h) return {};
  return kivo::auto_ptr<Storage>(new FileStorage(path, std::move(h), keep));
}

kivo::auto_ptr<Storage> FileStorage::openForReceiving(const kivo::wstring& path) {
  return open(path, fs::file::mode_create_new | fs::file::mode_read | fs::file::mode_write | fs::file::mode_share_read,
              false);
}

kivo::auto_ptr<Storage> FileStorage::openForSending(const kivo::wstring& path) {
  return open(path, fs::file::mode_open_existing | fs::file::mode_read | fs::file::mode_share_read, true);
}

FileStorage::~FileStorage() {
  fs::file::close(file_);
  if (!keep_) {
    int32_t result = 0;
    fs::remove(path_, &result);
  }
}

bool FileStorage::write(int64_t offset, const void* bytes, int32_t length) {
  if (offset < 0 || length < 0) return false;
  try {
    fs::file::seek(file_, offset);
    return fs::file::write(file_, bytes, length) == length;
  } catch (const kivo::exception&) {
    return false;
  }
}

int32_t FileStorage::read(int64_t offset, void* buffer, int32_t length) {
  if (offset < 0 || length < 0) return -1;
  try {
    fs::file::seek(file_, offset);
    return fs::file::read(file_, buffer, length);
  } catch (const kivo::exception&) {
    return -1;
  }
}

int64_t FileStorage::size() {
  try {
    return fs::file::size(file_);
  } catch (const kivo::exception&) {
    return -1;
  }
}

// ---- ranges

void RangeSet::add(int64_t begin, int64_t end) {
  if (begin >= end) return;
  // The first range that could touch: the last one beginning at or before `begin`.
  auto it = ranges_.upper_bound(begin);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= begin) it = prev;
  }
  while (it != ranges_.end() && it->first <= end) {
    begin = std::min(begin, it->first);
    end = std::max(end, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(begin, end);
}

void RangeSet::remove(int64_t begin, int64_t end) {
  if (begin >= end) return;
  auto it = ranges_.upper_bound(begin);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second > begin) it = prev;
  }
  while (it != ranges_.end() && it->first < end) {
    const int64_t b = it->first, e = it->second;
    it = ranges_.erase(it);
    if (b < begin) ranges_.emplace(b, begin);
    if (e > end) {
      ranges_.emplace(end, e);
      break;
    }
  }
}

void RangeSet::removeAll(const RangeSet& other) {
  for (const auto& r : other.ranges_) remove(r.first, r.second);
}

int64_t RangeSet::totalLength() const {
  int64_t n = 0;
  for (const auto& r : ranges_) n += r.second - r.first;
  return n;
}

kivo::array<RangeSet::Range> RangeSet::ranges() const {
  kivo::array<Range> out;
  for (const auto& r : ranges_) out.push_back({r.first, r.second});
  return out;
}

// ---- waiting time

void WaitClock::start(bool paused) {
  if (!paused && startedAt_ < 0) startedAt_ = platform::monotonic_ms();
}

void WaitClock::restart(bool paused) {
  accumulated_ = 0;
  startedAt_ = paused ? -1 : platform::monotonic_ms();
}

void WaitClock::pause() {
  if (startedAt_ < 0) return;
  accumulated_ += platform::monotonic_ms() - startedAt_;
  startedAt_ = -1;
}

void WaitClock::resume() {
  if (startedAt_ < 0) startedAt_ = platform::monotonic_ms();
}

int64_t WaitClock::elapsedMs() const {
  return accumulated_ + (startedAt_ < 0 ? 0 : platform::monotonic_ms() - startedAt_);
}

// ---- transfer handles

namespace {
int64_t regionBeginOf(const TransferShared& s) {
  return s.info && s.info->storage ? s.info->storage->regionBegin : 0;
}
}  // namespace

void IncomingTransfer::Shared::finish() {
  state = Stopped;
  info->flags |= MessageInfo::Incomplete;
  const int64_t b = regionBeginOf(*this);
  int64_t expectedEnd = b;
  if (expectedSize >= 0) expectedEnd = b + expectedSize;
  else if (!received.empty()) expectedEnd = received.last().end;
  info->missing.add(b, expectedEnd);
  info->missing.removeAll(received);
  notification.post();
}

IncomingTransfer::~IncomingTransfer() {
  shared_->notification.reset();
  if (shared_->state == Running) shared_->finish();
}

void TransferShared::setRoute(const kivo::shared_ptr<kivo::message::dispatcher>& route) {
  notification.~holder();
  new (&notification) kivo::message::holder(route);
}

OutgoingTransfer::Shared::Shared(kivo::auto_ptr<MessageInfo> i) : TransferShared(std::move(i)) {
  Storage& s = *info->storage;
  total = (s.regionEnd == INT64_MAX ? s.size() : s.regionEnd) - s.regionBegin;
}

OutgoingTransfer::~OutgoingTransfer() {
  shared_->notification.reset();
  if (shared_->state == Running) shared_->state = Stopped;
}

kivo::auto_ptr<MessageInfo> takeMessageInfo(kivo::auto_ptr<Transfer> transfer) {
  if (!transfer || !transfer->asIncoming()) return {};
  kivo::auto_ptr<MessageInfo> info = std::move(transfer->shared().info);
  return info;
}

// ---- receiving into a storage

StorageReceiver::StorageReceiver(kivo::auto_ptr<Core::Chunk> first, kivo::auto_ptr<Storage> storage) {
  begin(*first);
  if (!storage) {
    endKnown_ = true;
    shared_->finish();
    clock_.start(paused_);
    return;
  }
  shared_->info->storage = std::move(storage);
  feed(std::move(first));
}

StorageReceiver::StorageReceiver(kivo::auto_ptr<Core::Chunk> first, StorageProvider& provider) {
  begin(*first);
  MessageInfo& info = *shared_->info;
  const int64_t expected = shared_->expectedSize;
  kivo::auto_ptr<Storage> storage =
      provider.provide(info, info.contentType, info.contentDisposition.value.empty() ? nullptr : &info.contentDisposition,
                       expected >= 0 ? &expected : nullptr);
  if (!storage) {
    endKnown_ = true;
    shared_->finish();
    clock_.start(paused_);
    return;
  }
  info.storage = std::move(storage);
  feed(std::move(first));
}

void StorageReceiver::begin(const Core::Chunk& first) {
  kivo::auto_ptr<MessageInfo> info(new MessageInfo);
  info->messageId = first.messageId;
  info->contentType = first.contentType;
  info->contentDisposition = first.contentDisposition;
  shared_ = kivo::make_shared<IncomingTransfer::Shared>(std::move(info));
  shared_->expectedSize = first.total;
}

StorageReceiver::~StorageReceiver() {
  if (shared_->state == Running) shared_->finish();
}

void StorageReceiver::feed(kivo::auto_ptr<Core::Chunk> chunk) {
  IncomingTransfer::Shared& s = *shared_;
  if (s.state != Running || !chunk) return;
  Storage& storage = *s.info->storage;
  const int64_t o = chunk->offset;
  const int64_t n = chunk->body.size();
  Core::Continuation c = chunk->continuation;
  const int64_t b = storage.regionBegin;
  if (n > 0) {
    const bool accepted = o >= 0 && b <= INT64_MAX - o && b + o <= INT64_MAX - n && o + n <= storage.regionEnd - b;
    if (accepted && storage.write(b + o, chunk->body.data(), int32_t(n))) {
      s.received.add(b + o, b + o + n);
      if (endKnown_) clock_.restart(paused_);
    } else {
      c = Core::Aborted;
    }
  }
  if (!endKnown_ && (c == Core::Complete || c == Core::Aborted)) {
    endKnown_ = true;
    if (c == Core::Aborted) s.finish();
    clock_.start(paused_);
  }
  if (s.state == Running && endKnown_ && s.received.size() == 1 && s.received.first().begin == b &&
      (s.expectedSize < 0 || s.received.first().end == b + s.expectedSize)) {
    s.state = Finished;
    const int64_t size = s.expectedSize >= 0 ? s.expectedSize : s.received.first().end - b;
    s.info->missing.add(b, b + size);
    s.info->missing.removeAll(s.received);
    s.notification.post();
  }
  s.notification.post();
}

void StorageReceiver::pause() {
  paused_ = true;
  clock_.pause();
}

void StorageReceiver::resume() {
  paused_ = false;
  if (endKnown_) clock_.resume();
}

// ---- receiving into memory

MemoryReceiver::MemoryReceiver(int32_t maximumSize, const Core::Chunk& first)
    : maximum_(maximumSize), total_(first.total), messageId_(first.messageId), contentType_(first.contentType) {
  feed(first);
}

void MemoryReceiver::feed(const Core::Chunk& chunk) {
  const int64_t o = chunk.offset;
  const int64_t n = chunk.body.size();
  Core::Continuation c = chunk.continuation;
  if (o < 0) {
    // No position to place the bytes at: the message cannot be whole.
    c = Core::Aborted;
  } else if (n > 0 && o <= INT64_MAX - n) {
    if (o < maximum_) {
      const int64_t copied = std::min<int64_t>(n, maximum_ - o);
      if (data_.size() < o + copied) data_.resize(int32_t(o + copied), ' ');
      std::memcpy(const_cast<char*>(data_.data()) + o, chunk.body.data(), size_t(copied));
    }
    // Chunks wholly past the limit count as received too: they end the
    // wait for a message that can only be truncated.
    received_.add(o, o + n);
    if (endKnown_) clock_.restart(paused_);
  }
  if (!endKnown_ && (c == Core::Complete || c == Core::Aborted || (!received_.empty() && received_.last().end > maximum_))) {
    endKnown_ = true;
    aborted_ = c == Core::Aborted;
    clock_.start(paused_);
  }
}

bool MemoryReceiver::isComplete() const {
  return received_.size() == 1 && received_.first().begin == 0 && (endKnown_ || received_.first().end > maximum_);
}

bool MemoryReceiver::isTruncated() const { return !received_.empty() && received_.last().end > maximum_; }

void MemoryReceiver::pause() {
  paused_ = true;
  clock_.pause();
}

void MemoryReceiver::resume() {
  paused_ = false;
  if (endKnown_) clock_.resume();
}

ReceivedMessage MemoryReceiver::takeMessage() {
  ReceivedMessage m;
  m.messageId = messageId_;
  m.contentType = contentType_;
  const bool whole = received_.size() == 1 && received_.first().begin == 0 && received_.first().end <= maximum_ &&
                     (total_ < 0 || received_.first().end == total_);
  const bool complete = endKnown_ && !aborted_ && ((received_.empty() && total_ <= 0) || whole);
  if (!complete) {
    m.flags |= 1;
    if (total_ > 0) m.missing.add(0, total_);
    else if (!received_.empty()) m.missing.add(0, received_.last().end);
    // Bytes beyond the maximum size were never kept: they count as missing.
    RangeSet kept = received_;
    kept.remove(data_.size(), INT64_MAX);
    m.missing.removeAll(kept);
  }
  m.data = std::move(data_);
  return m;
}

// ---- sending from a storage

Sender::Sender(kivo::shared_ptr<OutgoingTransfer::Shared> shared) : shared_(std::move(shared)) {
  const MessageInfo& info = *shared_->info;
  chunk_.messageId = info.messageId;
  chunk_.contentType = info.contentType;
  chunk_.contentDisposition = info.contentDisposition;
  chunk_.offset = 0;
  chunk_.continuation = Core::More;
  chunk_.total = shared_->total;
  chunk_.body.reserve(ChunkSize);
  readNext();
}

Sender::~Sender() {
  if (shared_->state != Running) return;
  shared_->state = chunk_.continuation == Core::Complete ? Finished : Stopped;
  post();
}

void Sender::readNext() {
  OutgoingTransfer::Shared& s = *shared_;
  if (s.state != Running) return;
  Storage& storage = *s.info->storage;
  chunk_.offset += chunk_.body.size();
  s.handed = chunk_.offset;
  const int64_t remaining = storage.regionEnd - storage.regionBegin - chunk_.offset;
  const int32_t want = int32_t(std::max<int64_t>(0, std::min<int64_t>(remaining, ChunkSize)));
  char buffer[ChunkSize];
  const int32_t count = storage.read(storage.regionBegin + chunk_.offset, buffer, want);
  const int64_t total = s.total;
  if (count < 0) {
    s.state = Stopped;
  } else if (total < 0 || chunk_.offset + count <= total) {
    chunk_.body.assign(string_ref(buffer, count));
    const bool last = total < 0 ? count == 0 : chunk_.offset + count == total;
    if (last) chunk_.continuation = Core::Complete;
    // A storage that ends before its announced size (a file cut short
    // while it is sent) would otherwise yield empty chunks for ever.
    else if (count == 0) s.state = Stopped;
  } else {
    s.state = Stopped;
  }
  post();
}

void Sender::complete() {
  OutgoingTransfer::Shared& s = *shared_;
  if (s.state != Running) return;
  chunk_.offset += chunk_.body.size();
  s.handed = chunk_.offset;
  s.state = Finished;
  post();
}

void Sender::fail() {
  if (shared_->state != Running) return;
  shared_->state = Stopped;
  post();
}

}  // namespace Msrp::BinaryMessage

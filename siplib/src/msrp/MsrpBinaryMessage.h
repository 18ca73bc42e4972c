#pragma once
// The data side of one large MSRP message whose bytes live outside memory:
// storages (a file), the byte-range bookkeeping, the receivers that place
// incoming chunks at their offsets, the sender that reads outgoing chunks,
// the transfer handles the application follows, and the RFC 5547
// file-transfer attributes. Nothing here touches the network.
#include <cstdint>
#include <map>

#include "MsrpMessage.h"
#include "kivo_auto_ptr.h"
#include "kivo_message.h"
#include "kivo_shared_ptr.h"
#include "kivo_filesystem2.h"

namespace kivo::sdp {
struct session_description;
struct media_description;
}  // namespace kivo::sdp

namespace Msrp::BinaryMessage {

using kivo::string;
using kivo::string_ref;

class Storage {
 public:
  virtual ~Storage();
  // Offsets are absolute positions in the underlying bytes.
  virtual bool write(int64_t offset, const void* bytes, int32_t length) = 0;
  // The number of bytes read; negative on failure.
  virtual int32_t read(int64_t offset, void* buffer, int32_t length) = 0;
  virtual int64_t size() = 0;
  // The bytes stay when the storage is destroyed.
  virtual void keep() = 0;
  void setRegion(int64_t begin, int64_t end) {
    regionBegin = begin;
    regionEnd = end;
  }

  int64_t regionBegin = 0;
  int64_t regionEnd = INT64_MAX;  // INT64_MAX: up to the end
};

// A storage on a file. Offsets are 64-bit; an I/O failure or a short write
// makes `write` false instead of raising through the caller's loop.
class FileStorage final : public Storage {
 public:
  // A new file (an existing one is refused), read and write, others may read;
  // removed on destruction unless kept.
  static kivo::auto_ptr<Storage> openForReceiving(const kivo::wstring& path);
  // An existing file, read only, others may read; kept.
  static kivo::auto_ptr<Storage> openForSending(const kivo::wstring& path);
  ~FileStorage() override;

  bool write(int64_t offset, const void* bytes, int32_t length) override;
  int32_t read(int64_t offset, void* buffer, int32_t length) override;
  int64_t size() override;
  void keep() override { keep_ = true; }

 private:
  static kivo::auto_ptr<Storage> open(const kivo::wstring& path, int32_t mode, bool keep);
  FileStorage(const kivo::wstring& path, kivo::filesystem2::file::handle file, bool keep);
  kivo::wstring path_;
  kivo::filesystem2::file::handle file_;
  bool keep_;
};

// Sorted, disjoint, never adjacent [begin, end) ranges.
class RangeSet {
 public:
  struct Range {
    int64_t begin;
    int64_t end;
    friend bool operator==(const Range&, const Range&) = default;
  };
  void add(int64_t begin, int64_t end);
  void remove(int64_t begin, int64_t end);
  void removeAll(const RangeSet& other);
  void clear() { ranges_.clear(); }
  bool empty() const { return ranges_.empty(); }
  int32_t size() const { return int32_t(ranges_.size()); }
  Range first() const { return {ranges_.begin()->first, ranges_.begin()->second}; }
  Range last() const { return {ranges_.rbegin()->first, ranges_.rbegin()->second}; }
  int64_t totalLength() const;
  kivo::array<Range> ranges() const;

 private:
  std::map<int64_t, int64_t> ranges_;  // begin -> end
};

struct MessageInfo {
  static constexpr uint32_t Incomplete = 1;  // the transfer ended without the whole message

  string messageId;
  kivo::mime::content_type contentType;
  kivo::mime::header_value contentDisposition;
  kivo::auto_ptr<Storage> storage;
  uint32_t flags = 0;
  RangeSet missing;  // absolute positions in the storage
};

enum TransferState : int32_t { Running = 0, Stopped = 1, Finished = 2 };

// What the receiver or sender and the application's handles share.
struct TransferShared {
  explicit TransferShared(kivo::auto_ptr<MessageInfo> i) : info(std::move(i)) {}
  // The loop the notification is posted to: a holder made without a route
  // drops what it posts. Withdraws a pending post and the held message.
  void setRoute(const kivo::shared_ptr<kivo::message::dispatcher>& route);
  kivo::message::holder notification;  // armed by the application, posted on every change
  int32_t state = Running;
  kivo::auto_ptr<MessageInfo> info;
};

class IncomingTransfer;
class OutgoingTransfer;

class Transfer {
 public:
  virtual ~Transfer();
  virtual IncomingTransfer* asIncoming() { return nullptr; }
  virtual OutgoingTransfer* asOutgoing() { return nullptr; }
  virtual TransferShared& shared() = 0;
  virtual const TransferShared& shared() const = 0;
  virtual int64_t transferredBytes() const = 0;
};

class IncomingTransfer final : public Transfer {
 public:
  struct Shared : TransferShared {
    using TransferShared::TransferShared;
    int64_t expectedSize = -1;
    RangeSet received;  // absolute positions in the storage
    // State 1 with the missing ranges filled in, and a notification.
    void finish();
  };
  explicit IncomingTransfer(kivo::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  ~IncomingTransfer() override;
  IncomingTransfer* asIncoming() override { return this; }
  TransferShared& shared() override { return *shared_; }
  const TransferShared& shared() const override { return *shared_; }
  const Shared& incoming() const { return *shared_; }
  int64_t transferredBytes() const override { return shared_->received.totalLength(); }

 private:
  kivo::shared_ptr<Shared> shared_;
};

class OutgoingTransfer final : public Transfer {
 public:
  struct Shared : TransferShared {
    explicit Shared(kivo::auto_ptr<MessageInfo> i);
    int64_t total = 0;
    int64_t handed = 0;
  };
  explicit OutgoingTransfer(kivo::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  ~OutgoingTransfer() override;
  OutgoingTransfer* asOutgoing() override { return this; }
  TransferShared& shared() override { return *shared_; }
  const TransferShared& shared() const override { return *shared_; }
  const Shared& outgoing() const { return *shared_; }
  int64_t transferredBytes() const override { return shared_->handed; }

 private:
  kivo::shared_ptr<Shared> shared_;
};

// The MessageInfo of an incoming transfer, moved out; the handle is
// destroyed. Nothing for an outgoing transfer.
kivo::auto_ptr<MessageInfo> takeMessageInfo(kivo::auto_ptr<Transfer> transfer);

// Gives the storage for a new incoming message, or nothing to refuse it.
class StorageProvider {
 public:
  virtual ~StorageProvider();
  virtual kivo::auto_ptr<Storage> provide(MessageInfo& info, const kivo::mime::content_type& type,
                                          const kivo::mime::header_value* disposition, const int64_t* expectedSize) = 0;
};

// Waiting time since the end of a message became known, without paused spans.
class WaitClock {
 public:
  void start(bool paused);
  void restart(bool paused);
  void pause();
  void resume();
  int64_t elapsedMs() const;

 private:
  int64_t accumulated_ = 0;
  int64_t startedAt_ = -1;  // -1: not running
};

class StorageReceiver {
 public:
  StorageReceiver(kivo::auto_ptr<Core::Chunk> first, kivo::auto_ptr<Storage> storage);
  StorageReceiver(kivo::auto_ptr<Core::Chunk> first, StorageProvider& provider);
  ~StorageReceiver();
  StorageReceiver(const StorageReceiver&) = delete;
  StorageReceiver& operator=(const StorageReceiver&) = delete;

  void feed(kivo::auto_ptr<Core::Chunk> chunk);
  bool isStopped() const { return shared_->state == Stopped; }
  bool isComplete() const { return shared_->state == Finished; }
  void pause();
  void resume();
  int64_t waitTime() const { return clock_.elapsedMs(); }
  const kivo::shared_ptr<IncomingTransfer::Shared>& shared() const { return shared_; }

 private:
  void begin(const Core::Chunk& first);
  kivo::shared_ptr<IncomingTransfer::Shared> shared_;
  bool endKnown_ = false;
  bool paused_ = false;
  WaitClock clock_;
};

struct ReceivedMessage {
  string messageId;
  kivo::mime::content_type contentType;
  string data;
  uint32_t flags = 0;  // bit 0: incomplete
  RangeSet missing;
};

class MemoryReceiver {
 public:
  MemoryReceiver(int32_t maximumSize, const Core::Chunk& first);
  void feed(const Core::Chunk& chunk);
  bool isComplete() const;
  bool isTruncated() const;
  bool isAborted() const { return aborted_; }
  void pause();
  void resume();
  int64_t waitTime() const { return clock_.elapsedMs(); }
  ReceivedMessage takeMessage();

 private:
  int32_t maximum_;
  int64_t total_;
  string messageId_;
  kivo::mime::content_type contentType_;
  string data_;
  RangeSet received_;
  bool endKnown_ = false;
  bool aborted_ = false;
  bool paused_ = false;
  WaitClock clock_;
};

class Sender {
 public:
  static constexpr int32_t ChunkSize = 2048;
  explicit Sender(kivo::shared_ptr<OutgoingTransfer::Shared> shared);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  void readNext();
  void complete();
  void fail();
  const Core::Chunk& chunk() const { return chunk_; }
  int32_t state() const { return shared_->state; }

 private:
  void post() { shared_->notification.post(); }
  kivo::shared_ptr<OutgoingTransfer::Shared> shared_;
  Core::Chunk chunk_;
};

// The RFC 5547 description of a file transfer.
struct FileAttributes {
  enum Direction : int32_t { Receive = 0, Send = 1 };

  string transferId;
  int32_t direction = Receive;
  string name;
  int64_t size = -1;
  string hash;
  kivo::mime::content_type type;
  string dispositionType;
  kivo::array<kivo::string_pair> dispositionParameters;
  int64_t rangeStart = 0;
  int64_t rangeEnd = INT64_MAX;  // exclusive; INT64_MAX: up to the end

  // False leaves the record unchanged.
  bool parse(const kivo::sdp::session_description& sdp, int32_t mediaIndex);
  void write(kivo::sdp::media_description& media) const;
  void swap(FileAttributes& other) noexcept;
};

}  // namespace Msrp::BinaryMessage

// Binary transfers: ranges, receivers into a storage and into memory, the
// sender, the file storage (large offsets, a full disk) and the RFC 5547
// file-transfer attributes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "MsrpBinaryMessage.h"
#include "kivo_charset.h"
#include "kivo_sdp.h"

using namespace Msrp::BinaryMessage;
using Msrp::Core::Chunk;

namespace {

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

Ranges rangesOf(const RangeSet& set) {
  Ranges out;
  for (const auto& r : set.ranges()) out.emplace_back(r.begin, r.end);
  return out;
}

TEST(MsrpRangeSet, AddAndRemove) {
  struct Case {
    Ranges add;
    Ranges remove;
    Ranges expected;
  } cases[] = {
      {{{0, 10}, {10, 20}}, {}, {{0, 20}}},
      {{{0, 20}}, {{5, 15}}, {{0, 5}, {15, 20}}},
      {{{30, 40}, {0, 10}, {20, 25}}, {}, {{0, 10}, {20, 25}, {30, 40}}},
      {{{30, 40}, {0, 10}, {5, 35}}, {}, {{0, 40}}},
      {{{0, 10}, {20, 30}}, {{0, 30}}, {}},
      {{{0, 10}, {20, 30}}, {{5, 25}}, {{0, 5}, {25, 30}}},
      {{{0, 10}}, {{10, 20}}, {{0, 10}}},
      {{{10, 20}, {12, 14}}, {}, {{10, 20}}},
  };
  for (const auto& c : cases) {
    RangeSet s;
    for (auto [b, e] : c.add) s.add(b, e);
    for (auto [b, e] : c.remove) s.remove(b, e);
    EXPECT_EQ(rangesOf(s), c.expected);
  }
  RangeSet a, b;
  a.add(0, 100);
  b.add(10, 20);
  b.add(50, 60);
  a.removeAll(b);
  EXPECT_EQ(rangesOf(a), (Ranges{{0, 10}, {20, 50}, {60, 100}}));
  EXPECT_EQ(a.totalLength(), 80);
}

// Bytes in memory, with a switch that makes writes fail.
class MemoryStorage final : public Storage {
 public:
  bool write(int64_t offset, const void* bytes, int32_t length) override {
    if (failWrites) return false;
    if (int64_t(data.size()) < offset + length) data.resize(size_t(offset + length), '?');
    std::memcpy(&data[size_t(offset)], bytes, size_t(length));
    return true;
  }
  int32_t read(int64_t offset, void* buffer, int32_t length) override {
    if (offset > int64_t(data.size())) return 0;
    const int32_t n = int32_t(std::min<int64_t>(length, int64_t(data.size()) - offset));
    std::memcpy(buffer, data.data() + offset, size_t(n));
    return n;
  }
  int64_t size() override { return int64_t(data.size()); }
  void keep() override {}
  std::string data;
  bool failWrites = false;
};

kivo::auto_ptr<Chunk> chunk(int64_t offset, const std::string& body, int64_t total,
                            Msrp::Core::Continuation c = Msrp::Core::More) {
  kivo::auto_ptr<Chunk> k(new Chunk);
  k->messageId = "m1";
  k->contentType.parse("application/octet-stream");
  k->body = kivo::string_ref(body.data(), int32_t(body.size()));
  k->offset = offset;
  k->total = total;
  k->continuation = c;
  return k;
}

TEST(MsrpStorageReceiver, OutOfOrderChunksCompleteOnlyWhenWhole) {
  auto* storage = new MemoryStorage;
  StorageReceiver r(chunk(5, "56789", 10, Msrp::Core::Complete), kivo::auto_ptr<Storage>(storage));
  EXPECT_FALSE(r.isComplete());
  EXPECT_FALSE(r.isStopped());
  r.feed(chunk(0, "01234", 10));
  EXPECT_TRUE(r.isComplete());
  EXPECT_EQ(storage->data, "0123456789");
  EXPECT_TRUE(r.shared()->info->missing.empty());
  EXPECT_EQ(r.shared()->info->flags, 0u);
}

TEST(MsrpStorageReceiver, UnknownTotalCompletesWithTheFinalChunk) {
  auto* storage = new MemoryStorage;
  StorageReceiver r(chunk(0, "abc", -1), kivo::auto_ptr<Storage>(storage));
  EXPECT_FALSE(r.isComplete());
  r.feed(chunk(3, "de", -1, Msrp::Core::Complete));
  EXPECT_TRUE(r.isComplete());
  EXPECT_EQ(storage->data, "abcde");
}

// Refused chunks: a negative offset (a SEND read without its range), one
// outside the region and one whose write fails stop the transfer, and the
// missing ranges tell what is left.
TEST(MsrpStorageReceiver, RefusedChunksStopTheTransfer) {
  struct Case {
    int64_t offset;
    bool failWrites;
    int64_t regionEnd;
    Ranges missing;
  } cases[] = {
      {-1, false, INT64_MAX, {{0, 4}, {6, 10}}},
      {8, false, 9, {{0, 4}, {6, 10}}},
      {6, true, INT64_MAX, {{0, 4}, {6, 10}}},
  };
  for (const auto& c : cases) {
    auto* storage = new MemoryStorage;
    storage->setRegion(0, c.regionEnd);
    StorageReceiver r(chunk(4, "45", 10), kivo::auto_ptr<Storage>(storage));
    storage->failWrites = c.failWrites;
    r.feed(chunk(c.offset, "xx", 10));
    EXPECT_TRUE(r.isStopped()) << c.offset;
    EXPECT_EQ(rangesOf(r.shared()->info->missing), c.missing) << c.offset;
    EXPECT_EQ(r.shared()->info->flags & MessageInfo::Incomplete, MessageInfo::Incomplete);
  }
}

TEST(MsrpMemoryReceiver, TruncatesPastTheMaximum) {
  // 3000 bytes into 1000: 1000 kept, the rest reported missing.
  const std::string text(3000, 'a');
  MemoryReceiver r(1000, *chunk(0, text.substr(0, 2048), 3000));
  EXPECT_TRUE(r.isTruncated());
  EXPECT_TRUE(r.isComplete());
  r.feed(*chunk(2048, text.substr(2048), 3000, Msrp::Core::Complete));
  ReceivedMessage m = r.takeMessage();
  EXPECT_EQ(m.data.size(), 1000);
  EXPECT_EQ(m.flags & 1, 1u);
  EXPECT_EQ(rangesOf(m.missing), (Ranges{{1000, 3000}}));
}

TEST(MsrpMemoryReceiver, OneAndAHalfMebibytesIntoOne) {
  const int32_t limit = 1 << 20;
  const int64_t total = limit + limit / 2;
  std::string piece(2048, 'x');
  MemoryReceiver r(limit, *chunk(0, piece, total));
  int64_t offset = 2048;
  // The wait ends once the limit is passed, before the final chunk.
  while (!r.isTruncated() && offset < total) {
    r.feed(*chunk(offset, piece, total));
    offset += 2048;
  }
  EXPECT_TRUE(r.isComplete());
  ReceivedMessage m = r.takeMessage();
  EXPECT_EQ(m.data.size(), limit);
  EXPECT_EQ(m.flags & 1, 1u);
  EXPECT_EQ(rangesOf(m.missing), (Ranges{{limit, total}}));
}

TEST(MsrpMemoryReceiver, WholeMessagesAndRefusedOffsets) {
  {
    // A SEND without Byte-Range: one whole chunk at offset 0, total unknown.
    MemoryReceiver r(100, *chunk(0, "hello", -1, Msrp::Core::Complete));
    ReceivedMessage m = r.takeMessage();
    EXPECT_EQ(std::string(m.data.view()), "hello");
    EXPECT_EQ(m.flags, 0u);
  }
  {
    // Holes read as spaces and are missing.
    MemoryReceiver r(100, *chunk(3, "def", 6, Msrp::Core::Complete));
    EXPECT_FALSE(r.isComplete());
    ReceivedMessage m = r.takeMessage();
    EXPECT_EQ(std::string(m.data.view()), "   def");
    EXPECT_EQ(rangesOf(m.missing), (Ranges{{0, 3}}));
  }
  {
    // A negative offset is never a position.
    MemoryReceiver r(100, *chunk(-1, "abc", -1, Msrp::Core::Complete));
    ReceivedMessage m = r.takeMessage();
    EXPECT_TRUE(m.data.empty());
    EXPECT_EQ(m.flags & 1, 1u);
  }
}

std::string tempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("msrp_" + std::to_string(getpid()) + "_" + name)).string();
}

kivo::wstring wide(const std::string& s) {
  kivo::wstring w;
  kivo::str::to_wide(w, kivo::string_ref(s.data(), int32_t(s.size())));
  return w;
}

std::vector<std::pair<int64_t, int32_t>> sendAll(kivo::auto_ptr<Storage> storage, int32_t* lastContinuation = nullptr) {
  kivo::auto_ptr<MessageInfo> info(new MessageInfo);
  info->storage = std::move(storage);
  auto shared = kivo::make_shared<OutgoingTransfer::Shared>(std::move(info));
  Sender s(shared);
  std::vector<std::pair<int64_t, int32_t>> chunks;
  for (int guard = 0; guard < 100 && s.state() == Running; ++guard) {
    chunks.emplace_back(s.chunk().offset, s.chunk().body.size());
    if (s.chunk().continuation == Msrp::Core::Complete) {
      s.complete();
      break;
    }
    s.readNext();
  }
  if (lastContinuation) *lastContinuation = s.state();
  return chunks;
}

TEST(MsrpSender, ChunksOfAFile) {
  const std::string path = tempPath("send.bin");
  {
    std::ofstream(path, std::ios::binary) << std::string(5000, 'z');
  }
  int32_t state = -1;
  auto chunks = sendAll(FileStorage::openForSending(wide(path)), &state);
  EXPECT_EQ(chunks, (std::vector<std::pair<int64_t, int32_t>>{{0, 2048}, {2048, 2048}, {4096, 904}}));
  EXPECT_EQ(state, Finished);
  {
    std::ofstream(path, std::ios::binary | std::ios::trunc);
  }
  chunks = sendAll(FileStorage::openForSending(wide(path)), &state);
  EXPECT_EQ(chunks, (std::vector<std::pair<int64_t, int32_t>>{{0, 0}}));
  EXPECT_EQ(state, Finished);
  // A storage shorter than its announced size fails instead of sending
  // empty chunks for ever.
  auto* m = new MemoryStorage;
  m->data = std::string(3000, 'q');
  m->setRegion(0, 5000);
  chunks = sendAll(kivo::auto_ptr<Storage>(m), &state);
  EXPECT_EQ(state, Stopped);
  EXPECT_EQ(chunks.size(), 2u);
  std::remove(path.c_str());
}

TEST(MsrpFileStorage, CreatesNewFilesAndRemovesUnkeptOnes) {
  const std::string path = tempPath("recv.bin");
  std::remove(path.c_str());
  {
    kivo::auto_ptr<Storage> s = FileStorage::openForReceiving(wide(path));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->write(3, "abc", 3));
    EXPECT_EQ(s->size(), 6);
    // The path is taken: a second receiver gets nothing.
    EXPECT_FALSE(FileStorage::openForReceiving(wide(path)));
    EXPECT_FALSE(s->write(-1, "x", 1));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  {
    kivo::auto_ptr<Storage> s = FileStorage::openForReceiving(wide(path));
    ASSERT_TRUE(s);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    s->keep();
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(FileStorage::openForSending(wide(path + ".none")));
  std::remove(path.c_str());
}

// Offsets beyond 2 GiB: the last chunk of a sparse 3 GiB file is read and
// written at its place.
TEST(MsrpFileStorage, SparseThreeGibibyteFile) {
  const int64_t size = int64_t(3) << 30;
  const std::string source = tempPath("sparse_src.bin"), target = tempPath("sparse_dst.bin");
  std::remove(target.c_str());
  {
    std::ofstream f(source, std::ios::binary | std::ios::trunc);
    f.seekp(size - 5);
    f << "tail!";
  }
  ASSERT_EQ(int64_t(std::filesystem::file_size(source)), size);
  kivo::auto_ptr<Storage> in = FileStorage::openForSending(wide(source));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->size(), size);
  in->setRegion(size - 3000, INT64_MAX);
  kivo::auto_ptr<MessageInfo> info(new MessageInfo);
  info->storage = std::move(in);
  auto shared = kivo::make_shared<OutgoingTransfer::Shared>(std::move(info));
  EXPECT_EQ(shared->total, 3000);
  Sender sender(shared);
  sender.readNext();
  ASSERT_EQ(sender.chunk().continuation, Msrp::Core::Complete);
  EXPECT_EQ(sender.chunk().offset, 2048);
  EXPECT_EQ(std::string(sender.chunk().body.view()).substr(952 - 5), "tail!");

  kivo::auto_ptr<Storage> out = FileStorage::openForReceiving(wide(target));
  ASSERT_TRUE(out);
  kivo::auto_ptr<Chunk> last = chunk(size - 5, "tail!", size, Msrp::Core::Complete);
  StorageReceiver r(std::move(last), std::move(out));
  EXPECT_FALSE(r.isStopped());
  EXPECT_EQ(rangesOf(r.shared()->received), (Ranges{{size - 5, size}}));
  EXPECT_EQ(int64_t(std::filesystem::file_size(target)), size);
  std::ifstream check(target, std::ios::binary);
  check.seekg(size - 5);
  std::string tail(5, '\0');
  check.read(&tail[0], 5);
  EXPECT_EQ(tail, "tail!");
  std::remove(source.c_str());
}

// A full disk: writes past the file-size limit return false instead of
// raising, and the receiver stops.
TEST(MsrpFileStorage, FileSizeLimitStopsTheReceiver) {
  const std::string path = tempPath("limited.bin");
  std::remove(path.c_str());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    int code = 0;
    {
      kivo::auto_ptr<Storage> s = FileStorage::openForReceiving(wide(path));
      if (!s) _exit(10);
      StorageReceiver r(chunk(0, std::string(2048, 'a'), 10000), std::move(s));
      if (r.isStopped()) code |= 1;
      r.feed(chunk(2048, std::string(2048, 'b'), 10000));
      if (r.isStopped()) code |= 2;
      r.feed(chunk(4096, std::string(2048, 'c'), 10000));  // beyond the limit
      if (!r.isStopped()) code |= 4;
      if (rangesOf(r.shared()->info->missing) != Ranges{{4096, 10000}}) code |= 8;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

kivo::sdp::session_description sdpOf(const std::string& text) {
  kivo::sdp::session_description d;
  EXPECT_TRUE(kivo::sdp::parse(d, kivo::string_ref(text.data(), int32_t(text.size())))) << text;
  return d;
}

// RFC 5547's offer of a file to push.
const char* const Rfc5547Push =
    "v=0\r\n"
    "o=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com\r\n"
    "s=\r\n"
    "c=IN IP4 host.atlanta.example.com\r\n"
    "t=0 0\r\n"
    "m=message 7654 TCP/MSRP *\r\n"
    "i=This is my latest picture\r\n"
    "a=sendonly\r\n"
    "a=accept-types:message/cpim\r\n"
    "a=accept-wrapped-types:*\r\n"
    "a=path:msrp://atlanta.example.com:7654/jshA7we;tcp\r\n"
    "a=file-selector:name:\"My cool picture.jpg\" type:image/jpeg size:32349 hash:sha-1:"
    "72:24:5F:E8:65:3D:DA:F3:71:36:2F:86:D4:71:91:3E:E4:A2:CE:2E\r\n"
    "a=file-transfer-id:vBnG916bdberum2fFEABR1FR3ExZMUrd\r\n"
    "a=file-disposition:attachment\r\n"
    "a=file-date:creation:\"Mon, 15 May 2006 15:01:31 +0300\"\r\n"
    "a=file-icon:cid:id2@alicepc.example.com\r\n"
    "a=file-range:1-32349\r\n";

TEST(MsrpFileAttributes, ReadsAndWritesRfc5547Attributes) {
  FileAttributes a;
  ASSERT_TRUE(a.parse(sdpOf(Rfc5547Push), 0));
  EXPECT_EQ(std::string(a.transferId.view()), "vBnG916bdberum2fFEABR1FR3ExZMUrd");
  EXPECT_EQ(a.direction, FileAttributes::Receive);  // the peer sends
  EXPECT_EQ(std::string(a.name.view()), "My cool picture.jpg");
  EXPECT_EQ(a.size, 32349);
  EXPECT_EQ(std::string(a.hash.view()), "72245FE8653DDAF371362F86D471913EE4A2CE2E");
  EXPECT_EQ(std::string(a.type.subtype.view()), "jpeg");
  EXPECT_EQ(std::string(a.dispositionType.view()), "attachment");
  EXPECT_EQ(a.rangeStart, 0);
  EXPECT_EQ(a.rangeEnd, 32349);
  std::vector<std::string> params;
  for (const auto& p : a.dispositionParameters) params.push_back(std::string(p.name.view()) + "=" + std::string(p.value.view()));
  EXPECT_EQ(params, (std::vector<std::string>{"filename=My cool picture.jpg", "size=32349",
                                              "creation-date=Mon, 15 May 2006 15:01:31 +0300"}));

  kivo::sdp::session_description out = sdpOf(Rfc5547Push);
  a.direction = FileAttributes::Send;
  a.rangeStart = 1000;
  a.rangeEnd = INT64_MAX;
  a.write(*out.media[0]);
  const std::string text(kivo::sdp::to_text(out).view());
  EXPECT_NE(text.find("a=file-range:1001-*\r\n"), std::string::npos) << text;
  FileAttributes back;
  ASSERT_TRUE(back.parse(out, 0));
  EXPECT_EQ(back.rangeStart, 1000);
  EXPECT_EQ(back.rangeEnd, INT64_MAX);
  // Our "sendonly" read back as a peer's description: the peer sends.
  EXPECT_NE(text.find("a=sendonly\r\n"), std::string::npos) << text;
  EXPECT_EQ(back.direction, FileAttributes::Receive);
}

TEST(MsrpFileAttributes, RefusedDescriptions) {
  const std::string base(Rfc5547Push);
  auto replaced = [&base](const std::string& from, const std::string& to) {
    std::string t = base;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    std::string sdp;
    bool ok;
    int64_t start, end;
  } cases[] = {
      {replaced("a=file-range:1-32349", "a=file-range:1-*"), true, 0, INT64_MAX},
      {replaced("a=file-range:1-32349", "a=file-range:0-10"), false, 0, 0},
      {replaced("a=file-range:1-32349", "a=file-range:5-3"), false, 0, 0},
      {replaced("a=file-range:1-32349", "a=file-range:5-5"), true, 4, 5},
      {replaced("a=file-transfer-id:vBnG916bdberum2fFEABR1FR3ExZMUrd\r\n", ""), false, 0, 0},
      {replaced("a=sendonly", "a=sendrecv"), false, 0, 0},
      {replaced("size:32349", "size:32x"), false, 0, 0},
  };
  for (const auto& c : cases) {
    FileAttributes a;
    a.name = "unchanged";
    EXPECT_EQ(a.parse(sdpOf(c.sdp), 0), c.ok) << c.sdp;
    if (c.ok) {
      EXPECT_EQ(a.rangeStart, c.start);
      EXPECT_EQ(a.rangeEnd, c.end);
    } else {
      EXPECT_EQ(std::string(a.name.view()), "unchanged");
    }
  }
}

}  // namespace

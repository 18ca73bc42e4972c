#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kivo_filesystem2.h"
#include "kivo_incident_dispatch.h"
#include "kivo_msg_loop.h"
#include "kivo_net_hosts_file_reader.h"
#include "platform/message_window.h"

namespace net = kivo::network;
namespace fs2 = kivo::filesystem2;
using reader = net::hosts_file_reader;

namespace {

std::string entry_text(const net::address& a) { return std::string(a.host.view()) + "=" + std::string(a.ip_text("-").view()); }

std::string entries_text(const kivo::array<net::address>& entries) {
  std::string out;
  for (const auto& e : entries) out += entry_text(e) + ";";
  return out;
}

std::string parsed(const std::string& text) {
  kivo::array<net::address> entries;
  reader::parse(kivo::string_ref(text.data(), int32_t(text.size())), entries);
  for (const auto& e : entries) EXPECT_EQ(e.port, 0);
  return entries_text(entries);
}

class hosts_log : public kivo::incident::consumer {
 public:
  hosts_log()
      : kivo::incident::consumer(kivo::string("hosts"), kivo::make_shared<const kivo::incident::filter>(
                                                            [](const kivo::incident::filter_input& in) {
                                                              return in.origin.starts_with("kivo_net_hosts_file_reader") ? 2u : 0u;
                                                            })) {}
  void consume(const kivo::shared_ptr<const kivo::incident::entry>& e) override { entries.push_back(e); }
  std::vector<kivo::shared_ptr<const kivo::incident::entry>> entries;

  std::string field(size_t i, const char* name) const {
    const kivo::stable_string* v = entries[i]->find_field(name);
    return v ? std::string(v->view()) : "<none>";
  }
  std::string message(size_t i) const { return std::string(entries[i]->message.view()); }
  bool wait_for(size_t n) {
    platform::pump_run_until([&] { return entries.size() >= n; }, 2000);
    return entries.size() >= n;
  }
};

}  // namespace

TEST(NetHostsFile, LinesColumnsAndComments) {
  struct {
    const char* text;
    const char* entries;
  } cases[] = {
      {"127.0.0.1 localhost loopback\n", "localhost=127.0.0.1;"},
      {"::1\tlocalhost\n[::1] localhost", "localhost=0:0:0:0:0:0:0:1;localhost=0:0:0:0:0:0:0:1;"},
      {"10.0.0.1 server#comment\n# 10.9.9.9 commented\n10.0.0.1#x server\n", "server=10.0.0.1;"},
      {"  \t10.0.0.2 host2 \t \r\n", "host2=10.0.0.2;"},
      // Only spaces and tabs separate columns: a vertical tab is part of a column.
      {"10.0.0.3\n10.0.0.3\vhost3\n10.0.0.3 \v host3\n", "\v=10.0.0.3;"},
      {"not-an-address name\n10.0.0.5 after\n", "after=10.0.0.5;"},
      {"10.0.0.4 Mixed.Case", "Mixed.Case=10.0.0.4;"},
      {"1.1.1.1 a\r\n2.2.2.2 b\n\r3.3.3.3 c\n4.4.4.4 d\r5.5.5.5 e", "a=1.1.1.1;b=2.2.2.2;c=3.3.3.3;d=4.4.4.4;e=5.5.5.5;"},
      {"1.1.1.1 a\r\r2.2.2.2 b\n\n\n", "a=1.1.1.1;b=2.2.2.2;"},
      {"\xEF\xBB\xBF" "1.1.1.1 bom\n2.2.2.2 second\n", "second=2.2.2.2;"},
      {"0x7f.1 octal-and-hex\n::ffff:1.2.3.4 mapped\n", "octal-and-hex=127.0.0.1;mapped=0:0:0:0:0:FFFF:102:304;"},
      {"1.1.1.1 dup\n1.1.1.1 dup\n", "dup=1.1.1.1;dup=1.1.1.1;"},
      {"[1.2.3.4] bracketed\n[ 1.2.3.4\n] x\n", "bracketed=1.2.3.4;"},
      {"", ""},
      {"\n\r\n#\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.entries) << c.text;
}

class NetHostsFileReload : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("hosts_reader_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "hosts").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& text) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << text; }
  void set_time(int64_t seconds) { ASSERT_TRUE(fs2::set_last_modified_seconds(wide_path().c_str(), seconds)); }
  std::u16string wide_path() const { return std::u16string(path_.begin(), path_.end()); }
  reader::reload_result reload(kivo::array<net::address>& entries, const std::u16string& path) {
    reader::reload_result r = reader::failed;
    reader_.reload(r, entries, kivo::wstring_ref(path.data(), int32_t(path.size())));
    return r;
  }

  std::filesystem::path dir_;
  std::string path_;
  reader reader_;
};

TEST_F(NetHostsFileReload, ReadsOnlyWhenModifiedAndKeepsEntriesOnFailure) {
  kivo::message_loop loop;
  hosts_log log;
  kivo::array<net::address> entries;
  write("192.0.2.1 one\n");
  set_time(1700000000);
  EXPECT_EQ(reload(entries, wide_path()), reader::loaded);
  EXPECT_EQ(entries_text(entries), "one=192.0.2.1;");
  ASSERT_TRUE(log.wait_for(1));
  EXPECT_EQ(log.entries[0]->severity, kivo::incident::debug_severity);
  EXPECT_EQ(log.message(0), "kivo::network::hosts_file_reader::reload\nLoaded hosts file.");
  EXPECT_EQ(log.field(0, "Loaded Entry Count"), "1");
  EXPECT_EQ(log.field(0, "File Path"), path_);

  // Same time: nothing is read, even though the bytes changed.
  write("192.0.2.2 two\n");
  set_time(1700000000);
  EXPECT_EQ(reload(entries, wide_path()), reader::unchanged);
  EXPECT_EQ(entries_text(entries), "one=192.0.2.1;");
  set_time(1700000001);
  EXPECT_EQ(reload(entries, wide_path()), reader::loaded);
  EXPECT_EQ(entries_text(entries), "two=192.0.2.2;");

  // Too large: refused once, not read again until the time changes.
  {
    std::string big(size_t(reader::max_file_size), '#');
    write(big);
  }
  set_time(1700000002);
  EXPECT_EQ(reload(entries, wide_path()), reader::failed);
  EXPECT_EQ(entries_text(entries), "two=192.0.2.2;");
  EXPECT_EQ(reload(entries, wide_path()), reader::unchanged);
  ASSERT_TRUE(log.wait_for(3));
  const size_t large = 2;
  EXPECT_EQ(log.entries[large]->severity, kivo::incident::error_severity);
  EXPECT_EQ(log.message(large).rfind("kivo::network::hosts_file_reader::reload\nCannot load hosts file.\nFile too large.", 0), 0u)
      << log.message(large);

  // The largest accepted file.
  {
    std::string big(size_t(reader::max_file_size - 1), ' ');
    const std::string line = "\n198.51.100.7 last";
    big.replace(big.size() - line.size(), line.size(), line);
    write(big);
  }
  set_time(1700000003);
  EXPECT_EQ(reload(entries, wide_path()), reader::loaded);
  EXPECT_EQ(entries_text(entries), "last=198.51.100.7;");

  // Another path starts over; a missing file fails every time.
  const std::u16string missing = wide_path() + u".missing";
  ASSERT_TRUE(log.wait_for(4));  // loaded, loaded, too large, loaded
  const size_t before = log.entries.size();
  EXPECT_EQ(reload(entries, missing), reader::failed);
  EXPECT_EQ(reload(entries, missing), reader::failed);
  EXPECT_EQ(entries_text(entries), "last=198.51.100.7;");
  ASSERT_TRUE(log.wait_for(before + 2));
  EXPECT_EQ(log.field(before, "Reason"), "Not Found");
  EXPECT_EQ(log.message(before), "kivo::network::hosts_file_reader::reload\nCannot load hosts file.");

  // Back to the file: the path changed, so it is read although its time did not.
  EXPECT_EQ(reload(entries, wide_path()), reader::loaded);
  EXPECT_EQ(entries.size(), 1);

  // An empty path clears; an empty file loads no entries.
  EXPECT_EQ(reload(entries, u""), reader::loaded);
  EXPECT_TRUE(entries.empty());
  write("192.0.2.9 x\n");
  EXPECT_EQ(reload(entries, wide_path()), reader::loaded);
  write("");
  set_time(1700000010);
  EXPECT_EQ(reload(entries, wide_path()), reader::loaded);
  EXPECT_TRUE(entries.empty());
}

TEST_F(NetHostsFileReload, FolderOrUnreadableFileFailsAndKeepsEntries) {
  kivo::array<net::address> entries;
  entries.push_back(net::address::from_string("kept", 0));
  std::filesystem::create_directories(path_ + ".d");
  const std::u16string folder = wide_path() + u".d";
  EXPECT_EQ(reload(entries, folder), reader::failed);
  EXPECT_EQ(entries_text(entries), "kept=-;");
  if (geteuid() != 0) {
    write("192.0.2.1 one\n");
    chmod(path_.c_str(), 0);
    EXPECT_EQ(reload(entries, wide_path()), reader::failed);
    EXPECT_EQ(entries_text(entries), "kept=-;");
  }
}

#include <gtest/gtest.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/file_api.h"
#include "platform/system_error.h"

namespace f = platform::file;

namespace {

class FileApi : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "file_api_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }
  std::string p(const std::string& name) const { return root_ + "\\" + name; }
  static std::string read_all(const std::string& path) {
    f::handle h = f::create_file(path, f::generic_read, f::share_read, f::open_existing);
    EXPECT_NE(h, f::invalid_handle);
    std::string out(4096, '\0');
    uint32_t n = 0;
    EXPECT_TRUE(f::read_file(h, out.data(), uint32_t(out.size()), &n));
    out.resize(n);
    f::close_handle(h);
    return out;
  }
  static void write_new(const std::string& path, const std::string& text) {
    f::handle h = f::create_file(path, f::generic_write, 0, f::create_always);
    ASSERT_NE(h, f::invalid_handle);
    ASSERT_TRUE(f::write_file(h, text.data(), uint32_t(text.size()), nullptr));
    ASSERT_TRUE(f::close_handle(h));
  }
  std::string root_;
};

TEST_F(FileApi, ErrorNumbersOfFailedCalls) {
  write_new(p("file"), "x");
  const f::handle bad = f::invalid_handle;
  struct {
    const char* what;
    std::function<bool()> call;
    uint32_t code;
  } cases[] = {
      {"open missing", [&] { return f::create_file(p("missing"), f::generic_read, 0, f::open_existing) != bad; }, 2},
      {"open below a file", [&] { return f::create_file(p("file\\x"), f::generic_read, 0, f::open_existing) != bad; }, 3},
      {"create_new existing", [&] { return f::create_file(p("file"), f::generic_write, 0, f::create_new) != bad; }, 80},
      {"open a folder", [&] { return f::create_file(root_, f::generic_read, 0, f::open_existing) != bad; }, 5},
      {"mkdir existing", [&] { return f::create_directory(p("file")); }, 183},
      {"rmdir missing", [&] { return f::remove_directory(p("nothing")); }, 2},
      {"delete missing", [&] { return f::delete_file(p("nothing")); }, 2},
      {"rename no replace", [&] { return f::move_file(p("file"), p("file"), false); }, 80},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.call()) << c.what;
    EXPECT_EQ(platform::last_error(), c.code) << c.what;
  }
  ASSERT_TRUE(f::create_directory(p("dir")));
  write_new(p("dir\\inner"), "y");
  EXPECT_FALSE(f::remove_directory(p("dir")));
  EXPECT_EQ(platform::last_error(), 145u);
  std::string text;
  EXPECT_TRUE(platform::format_message(145, text));
  EXPECT_EQ(text, std::strerror(ENOTEMPTY));
}

TEST_F(FileApi, NewFilesAndFoldersArePrivate) {
  write_new(p("secret"), "k");
  ASSERT_TRUE(f::create_directory(p("keys")));
  struct stat st{};
  ASSERT_EQ(stat((root_ + "/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((root_ + "/keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FileApi, ShareModesBetweenHandlesOfTheProcess) {
  write_new(p("shared"), "contents");
  // An exclusive writer keeps everybody else out and is not truncated by a
  // refused create_always.
  f::handle w = f::create_file(p("shared"), f::generic_read | f::generic_write, 0, f::open_existing);
  ASSERT_NE(w, f::invalid_handle);
  EXPECT_EQ(f::create_file(p("shared"), f::generic_read, f::share_read | f::share_write, f::open_existing), f::invalid_handle);
  EXPECT_EQ(platform::last_error(), 32u);
  EXPECT_EQ(f::create_file(p("shared"), f::generic_write, f::share_read | f::share_write, f::create_always), f::invalid_handle);
  EXPECT_EQ(platform::last_error(), 32u);
  ASSERT_TRUE(f::close_handle(w));
  EXPECT_EQ(read_all(p("shared")), "contents");

  // Readers that share reading coexist; a writer is refused while they do not share writing.
  f::handle r1 = f::create_file(p("shared"), f::generic_read, f::share_read, f::open_existing);
  f::handle r2 = f::create_file(p("shared"), f::generic_read, f::share_read, f::open_existing);
  ASSERT_NE(r1, f::invalid_handle);
  ASSERT_NE(r2, f::invalid_handle);
  EXPECT_EQ(f::create_file(p("shared"), f::generic_write, f::share_read, f::open_existing), f::invalid_handle);
  // A reader that does not share reading is refused too.
  EXPECT_EQ(f::create_file(p("shared"), f::generic_read, 0, f::open_existing), f::invalid_handle);
  f::close_handle(r1);
  f::close_handle(r2);
  f::handle w2 = f::create_file(p("shared"), f::generic_write, f::share_read, f::open_existing);
  EXPECT_NE(w2, f::invalid_handle);
  f::close_handle(w2);
}

TEST_F(FileApi, SeekTruncateSizeAndTimes) {
  f::handle h = f::create_file(p("data"), f::generic_read | f::generic_write, 0, f::create_new);
  ASSERT_NE(h, f::invalid_handle);
  ASSERT_TRUE(f::write_file(h, "0123456789", 10, nullptr));
  int64_t pos = -1;
  ASSERT_TRUE(f::set_file_pointer(h, -4, f::seek_end, &pos));
  EXPECT_EQ(pos, 6);
  ASSERT_TRUE(f::set_end_of_file(h));
  f::information info;
  ASSERT_TRUE(f::get_information(h, &info));
  EXPECT_EQ(info.size, 6);
  EXPECT_FALSE(f::set_file_pointer(h, -100, f::seek_current, &pos));
  // 2020-01-02 03:04:05.5 UTC in file time.
  int64_t ft = 116444736000000000LL + 1577934245LL * 10000000LL + 5000000LL;
  ASSERT_TRUE(f::set_last_write_time(h, ft));
  ASSERT_TRUE(f::flush_buffers(h));
  ASSERT_TRUE(f::close_handle(h));
  ASSERT_TRUE(f::get_attributes(p("data"), &info));
  EXPECT_EQ(info.last_write, ft);
  EXPECT_FALSE(info.directory);
  EXPECT_EQ(read_all(p("data")), "012345");
}

TEST_F(FileApi, CopyMoveAndCopyOntoItself) {
  write_new(p("a"), "alpha");
  ASSERT_TRUE(f::copy_file(p("a"), p("b"), true));
  EXPECT_EQ(read_all(p("b")), "alpha");
  EXPECT_FALSE(f::copy_file(p("a"), p("b"), true));
  EXPECT_EQ(platform::last_error(), 80u);
  // Copying a file onto itself must not destroy it.
  EXPECT_FALSE(f::copy_file(p("a"), p("a"), false));
  EXPECT_EQ(read_all(p("a")), "alpha");
  write_new(p("c"), "gamma");
  ASSERT_TRUE(f::move_file(p("c"), p("a"), true));
  EXPECT_EQ(read_all(p("a")), "gamma");
  EXPECT_FALSE(f::get_attributes(p("c"), nullptr));
  EXPECT_EQ(platform::last_error(), 2u);
}

TEST_F(FileApi, SearchReportsLinksAsFilesAndMissingFoldersAsPathNotFound) {
  ASSERT_TRUE(f::create_directory(p("tree")));
  write_new(p("tree\\file"), "12345");
  ASSERT_TRUE(f::create_directory(p("tree\\sub")));
  ASSERT_EQ(symlink(root_.c_str(), (root_ + "/tree/link").c_str()), 0);
  f::find_data d;
  f::search* s = f::find_first(p("tree\\*"), &d);
  ASSERT_NE(s, nullptr);
  std::string seen;
  do {
    seen += d.name + (d.directory ? "/" : "") + (d.name == "file" ? std::to_string(d.size) : "") + " ";
  } while (f::find_next(s, &d));
  EXPECT_EQ(platform::last_error(), 18u);
  f::find_close(s);
  for (const char* expected : {"./ ", "../ ", "file5 ", "sub/ ", "link "})
    EXPECT_NE(seen.find(expected), std::string::npos) << expected << " in " << seen;

  EXPECT_EQ(f::find_first(p("none\\*"), &d), nullptr);
  EXPECT_EQ(platform::last_error(), 3u);
  EXPECT_EQ(f::find_first(p("tree\\*.txt"), &d), nullptr);
  EXPECT_EQ(platform::last_error(), 2u);
}

}  // namespace

#include <gtest/gtest.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <vector>
#include <string>

#include "kivo_filesystem2.h"
#include "kivo_incident_dispatch.h"
#include "kivo_msg_loop.h"
#include "platform/message_window.h"
#include "kivo_win_platform.h"

namespace fs2 = kivo::filesystem2;

namespace {

std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string u8(kivo::wstring_ref w) {
  kivo::string out;
  kivo::win::wide_to_multibyte(out, w, kivo::win::code_page_utf8);
  return std::string(out.view());
}

std::string describe(const fs2::path& p) {
  std::string out = "[" + u8(p.root) + "]";
  for (const auto& c : p.components) out += "<" + u8(c) + ">";
  return out;
}

TEST(Path, ParseAndValidity) {
  struct {
    const char16_t* text;
    const char* parsed;
    bool valid;
  } cases[] = {
      {u"C:", "[C:\\]", true},
      {u"c:/x/y", "[c:\\]<x><y>", true},
      {u"C:foo", "[]<C:foo>", false},
      {u"\\\\server", "[\\\\server\\]", true},
      {u"\\\\server\\share\\dir\\", "[\\\\server\\]<share><dir>", true},
      {u"//a*b/x", "[\\\\a*b\\]<x>", true},
      {u"\\\\a[b\\x", "[\\\\a[b\\]<x>", false},
      {u"a//b/", "[]<a><><b>", false},
      {u"\\x", "[\\]<x>", true},
      {u"/", "[\\]", true},
      {u"", "[]", false},
      {u"C:\\a\\..\\..", "[C:\\]<a><..><..>", false},
      {u"C:\\..\\a", "[C:\\]<..><a>", false},
      {u"C:\\a\\.\\..\\b", "[C:\\]<a><.><..><b>", true},
      {u"..\\a", "[]<..><a>", true},
      {u"a\\ b", "[]<a>< b>", false},
      {u"a\\b ", "[]<a><b >", false},
      {u"a*b", "[]<a*b>", false},
      {u"1:\\x", "[1:\\]<x>", false},
      {u"a\\b\x01", "[]<a><b\x01>", false},
  };
  for (const auto& c : cases) {
    fs2::path p(c.text);
    EXPECT_EQ(describe(p), c.parsed) << u8(kivo::wstring_ref(c.text));
    EXPECT_EQ(p.is_valid(), c.valid) << u8(kivo::wstring_ref(c.text));
  }
  EXPECT_TRUE(fs2::is_valid_name(std::u16string(259, u'n')));
  EXPECT_FALSE(fs2::is_valid_name(std::u16string(260, u'n')));
  EXPECT_TRUE(fs2::is_valid_server_name(u"a*b"));
  EXPECT_FALSE(fs2::is_valid_name(u"a\u3000"));  // ideographic space at the end
}

TEST(Path, NativeTextComparisonAndExtensions) {
  fs2::path p(u"C:/Data\\x");
  EXPECT_EQ(u8(p.native()), "C:\\Data\\x");
  kivo::string narrow("=");
  (p / u"\u00e9.txt").append_narrow(narrow);
  EXPECT_EQ(std::string(narrow.view()), "=C:\\Data\\x\\\xC3\xA9.txt");
  EXPECT_EQ(u8(fs2::path().native()), "");

  struct {
    const char16_t *a, *b;
    bool roots;
  } roots[] = {
      {u"c:\\x", u"C:\\y", true},   {u"\\\\SRV\\a", u"\\\\srv\\b", true}, {u"\\a", u"\\b", true},
      {u"a", u"b", true},           {u"C:\\a", u"D:\\a", false},          {u"\\a", u"C:\\a", false},
      {u"\\\\s\\a", u"\\a", false}, {u"\\\\a[\\x", u"\\\\a[\\x", false},
  };
  for (const auto& c : roots) EXPECT_EQ(fs2::path(c.a).root_equals(fs2::path(c.b)), c.roots) << u8(kivo::wstring_ref(c.a));
  EXPECT_TRUE(fs2::path(u"C:\\Users\\Me\\App\\f").components_start_with(fs2::path(u"c:\\users\\me")));
  EXPECT_FALSE(fs2::path(u"C:\\Users").components_start_with(fs2::path(u"c:\\users\\me")));

  struct {
    const char16_t *name, *ext, *result;
  } ext[] = {
      {u"a.txt", u"md", u"a.md"}, {u"a.txt", u".md", u"a.md"}, {u"a", u"md", u"a.md"},
      {u"a.txt", u"", u"a."},     {u"..", u"x", u"...x"},      {u".profile", u"x", u".x"},
  };
  for (const auto& c : ext) {
    kivo::wstring n(c.name);
    fs2::replace_extension(n, c.ext);
    EXPECT_EQ(std::u16string(n.view()), c.result) << u8(kivo::wstring_ref(c.name));
  }
  EXPECT_EQ(fs2::extension_position(u"."), 1);
  EXPECT_EQ(fs2::extension_position(u".profile"), 0);
}

TEST(Path, MoveAssignmentKeepsTheSourceRoot) {
  fs2::path a(u"C:\\a\\b");
  fs2::path b(u"\\\\srv\\x");
  a = std::move(b);
  EXPECT_EQ(describe(a), "[\\\\srv\\]<x>");
  EXPECT_EQ(describe(b), "[\\\\srv\\]");
  fs2::path c(std::move(a));
  EXPECT_EQ(describe(c), "[\\\\srv\\]<x>");
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivo_fs2_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }
  kivo::wstring w(const std::string& rel) const {
    std::u16string s = u16(root_ + "\\" + rel);
    return kivo::wstring(kivo::wstring_ref(s.data(), int32_t(s.size())));
  }
  void put(const std::string& rel, const std::string& text) const { std::ofstream(root_ + "/" + rel) << text; }
  bool exists(const std::string& rel) const {
    struct stat st{};
    return lstat((root_ + "/" + rel).c_str(), &st) == 0;
  }
  std::string root_;
};

TEST_F(Files, OpenModesAndResults) {
  namespace f = fs2::file;
  fs2::file::open_result r;
  EXPECT_FALSE(f::try_open(w("none"), f::mode_open_existing | f::mode_read, &r));
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(std::string(r.text().view()), "Not Found");
  EXPECT_FALSE(f::try_open(w("x"), 64 | f::mode_create_always | f::mode_write, &r));
  EXPECT_EQ(r.code, 2);
  EXPECT_FALSE(exists("x")) << "a bad mode never reaches the system";
  EXPECT_THROW(f::open(w("x"), 64), kivo::general_exception);
  EXPECT_THROW(f::open(w("none"), 22), kivo::win::platform_exception);

  auto h = f::open(w("data"), 9);  // create or truncate, write, no sharing
  EXPECT_EQ(f::write(h, "hello world", 11), 11);
  EXPECT_FALSE(f::try_open(w("data"), 22, &r));
  EXPECT_EQ(r.code, 6);  // sharing violation while the writer holds it
  EXPECT_EQ(f::seek(h, 5), 5);
  f::truncate(h);
  EXPECT_EQ(f::size(h), 5);
  f::flush(h);
  EXPECT_EQ(f::close(h), 0);
  EXPECT_FALSE(h.valid());
  EXPECT_EQ(f::close(h), 1);

  auto g = f::open(w("data"), 22);
  char buf[16] = {};
  EXPECT_EQ(f::read(g, buf, 16), 5);
  EXPECT_EQ(std::string(buf), "hello");
  EXPECT_EQ(f::read(g, buf, 16), 0);
  EXPECT_EQ(f::seek_from_end(g, -2), 3);
  EXPECT_EQ(f::position(g), 3);
  EXPECT_THROW(f::seek_relative(g, -10), kivo::win::platform_exception);

  EXPECT_EQ(f::get_size(w("data")).value(), 5);
  EXPECT_EQ(std::string(f::get_size(w("data")).text().view()), "5");
  auto missing = f::get_size(w("none"));
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(std::string(missing.text().view()), "Not Found");
  EXPECT_THROW(missing.value(), kivo::general_exception);

  fs2::file::open_result dup;
  EXPECT_FALSE(f::try_open(w("data"), f::mode_create_new | f::mode_write, &dup));
  EXPECT_EQ(dup.code, 4);
  kivo::string t;
  fs2::file::open_result::domain().describe(6, t);
  EXPECT_EQ(std::string(t.view()), "Sharing Violation");
  EXPECT_EQ(std::string(fs2::file::open_result::domain().name().view()), "FILE-OPEN");
}

TEST_F(Files, TimesTypesCopyRename) {
  put("a", "alpha");
  EXPECT_EQ(fs2::get_type(w("a")), fs2::type_file);
  EXPECT_EQ(fs2::get_type(w("")), fs2::type_folder);
  EXPECT_EQ(fs2::get_type(w("none")), fs2::type_not_found);
  EXPECT_EQ(fs2::get_type(w("a\\b")), fs2::type_not_found);
  EXPECT_TRUE(fs2::set_last_modified(w("a"), int64_t(1600000000123456)));
  EXPECT_EQ(fs2::last_modified(w("a")), 1600000000123456);
  EXPECT_TRUE(fs2::set_last_modified_seconds(w("a"), 1500000000));
  EXPECT_EQ(fs2::last_modified(w("a")), 1500000000000000);
  EXPECT_EQ(fs2::last_modified(w("none")), 0);
  EXPECT_FALSE(fs2::set_last_modified(w("none"), 0));
  EXPECT_THROW(fs2::set_last_modified(w("a"), INT64_MAX / 2), kivo::general_exception);

  int64_t stamp = 0;
  auto h = fs2::file::open_if_modified(w("a"), 22, stamp);
  EXPECT_TRUE(h.valid());
  EXPECT_EQ(stamp, 1500000000000000);
  auto again = fs2::file::open_if_modified(w("a"), 22, stamp);
  EXPECT_FALSE(again.valid());

  int32_t r = -1;
  fs2::copy(w("a"), w("b"), false, &r);
  EXPECT_EQ(r, 0);
  fs2::copy(w("a"), w("b"), false, &r);
  EXPECT_EQ(r, 3);
  fs2::copy(w("none"), w("c"), true, &r);
  EXPECT_EQ(r, 2);
  EXPECT_THROW(fs2::copy(w("none"), w("c"), true), kivo::win::platform_exception);
  fs2::rename(w("b"), w("a"), false, &r);
  EXPECT_EQ(r, 3);
  fs2::rename(w("b"), w("c"), false, &r);
  EXPECT_EQ(r, 0);
  EXPECT_FALSE(exists("b"));
  fs2::remove(w("c"), &r);
  EXPECT_EQ(r, 0);
  fs2::remove(w("c"), &r);
  EXPECT_EQ(r, 2);
}

TEST_F(Files, FoldersCreateListRemove) {
  namespace fo = fs2::folder;
  int32_t r = -1;
  fo::create(w("d"), &r);
  EXPECT_EQ(r, 0);
  fo::create(w("d"), &r);
  EXPECT_EQ(r, 3);
  fo::create(w("d"), &r, false);
  EXPECT_EQ(r, 0);
  EXPECT_NO_THROW(fo::create(w("d"), nullptr, false));
  EXPECT_THROW(fo::create(w("d")), kivo::win::platform_exception);
  fo::create(w("x\\y"), &r);
  EXPECT_EQ(r, 2);

  fs2::path deep(w("p\\q\\r"));
  fo::create_parents(deep, &r);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(exists("p/q"));
  EXPECT_FALSE(exists("p/q/r"));
  fo::create_recursive(deep, &r);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(exists("p/q/r"));
  fs2::path single(u"onlyone");
  fo::create_parents(single, &r);
  EXPECT_EQ(r, 0);
  put("p/q/file", "12345");

  auto entries = fo::try_list(w("p\\q"), &r);
  EXPECT_EQ(r, 0);
  std::set<std::string> names;
  for (const auto& e : entries) names.insert(u8(e.name) + (e.kind == 2 ? "/" : "") + std::to_string(e.size));
  EXPECT_EQ(names, (std::set<std::string>{"r/0", "file5"}));
  fo::filter all = [](const fo::entry&) { return true; };
  EXPECT_EQ(fo::list(w("p\\q\\"), &all).size(), 4);  // the filter alone decides: "." and ".." too
  fo::try_list(w("nothing"), &r);
  EXPECT_EQ(r, 2);
  EXPECT_THROW(fo::list(w("nothing")), kivo::win::platform_exception);

  fo::remove(w("p"), &r);
  EXPECT_EQ(r, 3);  // not empty
  fo::remove(w("nothing"), &r);
  EXPECT_EQ(r, 2);
}

TEST_F(Files, RecursiveRemovalDecidesPerEntryAndNeverFollowsLinks) {
  namespace fo = fs2::folder;
  int32_t r;
  fo::create_recursive(fs2::path(w("t\\keep\\inner")), &r);
  fo::create_recursive(fs2::path(w("t\\gone\\inner")), &r);
  fo::create_recursive(fs2::path(w("outside")), &r);
  put("outside/precious", "x");
  put("t/keep/a.log", "1");
  put("t/keep/b.txt", "2");
  put("t/gone/inner/c", "3");
  ASSERT_EQ(symlink((root_ + "/outside").c_str(), (root_ + "/t/link").c_str()), 0);

  std::set<std::string> asked;
  fo::remove_decision decide = [&](const fs2::path& p, const fo::entry& e) {
    std::string name = u8(e.name);
    asked.insert(u8(p.components[p.components.size() - 1]) + (e.kind == 2 ? "/" : ""));
    if (name == "keep") return fo::remove_entry_action{fo::remove_entry_action::descend};
    if (name == "gone") return fo::remove_entry_action{fo::remove_entry_action::remove};
    if (name == "a.log" || name == "link") return fo::remove_entry_action{fo::remove_entry_action::remove};
    if (name == "inner") return fo::remove_entry_action{fo::remove_entry_action::descend_and_remove};
    return fo::remove_entry_action{fo::remove_entry_action::skip};
  };
  EXPECT_EQ(fo::try_remove_contents(fs2::path(w("t")), &decide), 0);
  // "gone" was removed whole without asking about its contents.
  EXPECT_EQ(asked, (std::set<std::string>{"keep/", "gone/", "link", "a.log", "b.txt", "inner/"}));
  EXPECT_TRUE(exists("t/keep/b.txt"));
  EXPECT_FALSE(exists("t/keep/a.log"));
  EXPECT_FALSE(exists("t/keep/inner"));
  EXPECT_FALSE(exists("t/gone"));
  EXPECT_FALSE(exists("t/link"));
  EXPECT_TRUE(exists("outside/precious"));

  fo::remove_decision bad = [](const fs2::path&, const fo::entry&) { return fo::remove_entry_action{7}; };
  EXPECT_EQ(fo::try_remove_contents(fs2::path(w("t")), &bad), 1);  // one entry left: keep/

  // A link given as the folder itself is removed, its target kept.
  ASSERT_EQ(symlink((root_ + "/outside").c_str(), (root_ + "/link2").c_str()), 0);
  EXPECT_EQ(fo::try_remove_recurse(fs2::path(w("link2"))).code, 0);
  EXPECT_TRUE(exists("outside/precious"));
  EXPECT_EQ(fo::try_remove_contents(fs2::path()), 1);

  EXPECT_EQ(fo::try_remove_recurse(w("t")).code, 0);
  EXPECT_FALSE(exists("t"));
  EXPECT_EQ(fo::try_remove_recurse(w("t")).code, 2);
}

// Failing system calls are logged before they raise or return their code.
class debug_recorder : public kivo::incident::consumer {
 public:
  debug_recorder()
      : kivo::incident::consumer(kivo::string("files"), kivo::make_shared<const kivo::incident::filter>(
                                                          [](const kivo::incident::filter_input& in) {
                                                            return in.severity == kivo::incident::debug_severity || in.severity == kivo::incident::bug_severity ? 2u : 0u;
                                                          })) {}
  void consume(const kivo::shared_ptr<const kivo::incident::entry>& e) override { entries.push_back(e); }
  std::vector<kivo::shared_ptr<const kivo::incident::entry>> entries;

  std::string field(size_t i, const char* name) const {
    const kivo::stable_string* v = entries[i]->find_field(name);
    return v ? std::string(v->view()) : "<none>";
  }
};

TEST_F(Files, FailuresAreLoggedWithTheirPathsAndSystemError) {
  kivo::message_loop loop;
  debug_recorder log;
  int32_t r = 0;
  fs2::copy(w("none"), w("copy"), true, &r);
  EXPECT_THROW(fs2::folder::remove(w("none")), kivo::win::platform_exception);
  platform::pump_run_until([&] { return log.entries.size() >= 3; }, 2000);
  ASSERT_GE(log.entries.size(), 3u);
  EXPECT_EQ(std::string(log.entries[0]->message.view()), "CopyFile()");
  EXPECT_EQ(log.field(0, "Existing Path"), root_ + "\\none");
  EXPECT_EQ(log.field(0, "New Path"), root_ + "\\copy");
  EXPECT_EQ(log.field(0, "Overwrite"), "Yes");
  EXPECT_EQ(log.field(0, "System Error").substr(0, 12), "0x00000002; ");
  ASSERT_EQ(log.entries[0]->fields.size(), 4);
  EXPECT_EQ(std::string(log.entries[0]->fields[2].name.view()), "Overwrite");
  // The removal: the wrapper's entry, then the platform error's own.
  EXPECT_EQ(std::string(log.entries[1]->message.view()), "RemoveDirectory()");
  EXPECT_EQ(log.field(1, "Path"), root_ + "\\none");
  EXPECT_EQ(std::string(log.entries[2]->message.view()), "RemoveDirectory()");
  EXPECT_EQ(log.field(2, "System Error").substr(0, 12), "0x00000002; ");

  fs2::file::open_result bad;
  fs2::file::try_open(w("x"), 64 | 9, &bad);
  platform::pump_run_until([&] { return log.entries.size() >= 4; }, 2000);
  ASSERT_EQ(log.entries.size(), 4u);
  EXPECT_EQ(log.entries[3]->severity, kivo::incident::bug_severity);
  EXPECT_EQ(std::string(log.entries[3]->message.view()), "Cannot open file. Unknown mode value: 0x000040.");
  EXPECT_EQ(log.field(3, "Path"), root_ + "\\x");
}

}  // namespace

// The operating-system half of the file layer.
#include <string>

#include "kivo_charset.h"
#include "kivo_filesystem2.h"
#include "kivo_format.h"
#include "kivo_incident.h"
#include "kivo_win_platform.h"
#include "platform/clock.h"
#include "platform/file_api.h"
#include "platform/system_error.h"

namespace kivo::filesystem2 {
namespace {

namespace os = platform::file;

// The system takes UTF-8 paths.
std::string narrow(wstring_ref text) {
  string out;
  str::from_wide(out, text);
  return std::string(out.view());
}

string_ref as_ref(const std::string& s) { return string_ref(s.data(), int32_t(s.size())); }

string system_error_text(uint32_t code) {
  string text;
  win::append_system_error(text, code);
  return text;
}

// The Debug entry of a failed call: the call's text, the paths, and the error.
void log_failure(const location& at, string_ref call, uint32_t code, wstring_ref path, wstring_ref new_path = wstring_ref(),
                 int overwrite = -1) {
  if (auto r = incident::report::debug(at); r.entry) {
    r.append_message(call);
    if (overwrite < 0) {
      r.add_field("Path", path);
    } else {
      r.add_field("Existing Path", path);
      r.add_field("New Path", new_path);
      r.add_field("Overwrite", overwrite ? "Yes" : "No");
    }
    r.add_field("System Error", system_error_text(code));
  }
}

bool is_not_found(uint32_t code) { return code == platform::win_error::file_not_found || code == platform::win_error::path_not_found; }
bool is_exists(uint32_t code) { return code == platform::win_error::file_exists || code == platform::win_error::already_exists; }

int64_t file_time_to_unix_micro(int64_t ft) { return (ft - platform::filetime_unix_epoch) / 10; }

int64_t unix_micro_to_file_time(int64_t micro) {
  int64_t ticks;
  if (__builtin_mul_overflow(micro, int64_t(10), &ticks) || __builtin_add_overflow(ticks, platform::filetime_unix_epoch, &ticks) ||
      ticks < 0)
    raise_general("Timestamp overflow", KIVO_HERE);
  return ticks;
}

void append_time_text(string& out, int64_t ft, int64_t micro) {
  out.append("            FILETIME: ");
  kivo::hidden::append_decimal(out, ft);
  out.append("\nUnix Micro Timestamp: ");
  kivo::hidden::append_decimal(out, micro);
}

}  // namespace

path_type get_type(c_wstring_const_ref p) {
  os::information info;
  if (!os::get_attributes(narrow(p), &info)) return is_not_found(platform::last_error()) ? type_not_found : type_error;
  return info.directory ? type_folder : type_file;
}

int64_t last_modified(c_wstring_const_ref p) {
  os::information info;
  bool ok = os::get_attributes(narrow(p), &info);
  uint32_t code = platform::last_error();
  int64_t ft = ok ? info.last_write : 0;
  int64_t micro = ok ? file_time_to_unix_micro(ft) : 0;
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::filesystem2::last_modified");
    if (!ok) r.append_message("\nFailed to obtain file last modified time.");
    r.add_field("Path", p);
    if (!ok) r.add_field("System Error", system_error_text(code));
    string text;
    append_time_text(text, ft, micro);
    r.add_field("Last Modified Time", text);
  }
  return micro;
}

int64_t last_modified(const path& p) { return last_modified(p.native()); }

bool set_last_modified(c_wstring_const_ref p, int64_t unix_micro) {
  int64_t ft = unix_micro_to_file_time(unix_micro);
  os::handle h = os::create_file(narrow(p), os::write_attributes, os::share_read | os::share_write | os::share_delete,
                                 os::open_existing);
  if (h == os::invalid_handle) {
    uint32_t code = platform::last_error();
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("kivo::filesystem2::set_last_modified\nFailed to open the file.");
      r.add_field("Path", p);
      r.add_field("System Error", system_error_text(code));
      string text("Unix Micro Timestamp: ");
      kivo::hidden::append_decimal(text, unix_micro);
      r.add_field("Desired Last Modified Time", text);
    }
    return false;
  }
  bool ok = os::set_last_write_time(h, ft);
  uint32_t code = platform::last_error();
  os::close_handle(h);
  if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
    r.append_message("kivo::filesystem2::set_last_modified");
    if (!ok) r.append_message("\nFailed to set file last modified time.");
    r.add_field("Path", p);
    if (!ok) r.add_field("System Error", system_error_text(code));
    string text;
    append_time_text(text, ft, unix_micro);
    r.add_field("Desired Last Modified Time", text);
  }
  return ok;
}

bool set_last_modified(const path& p, int64_t unix_micro) { return set_last_modified(p.native(), unix_micro); }

bool set_last_modified_seconds(c_wstring_const_ref p, int64_t unix_seconds) {
  int64_t micro;
  if (__builtin_mul_overflow(unix_seconds, int64_t(1000000), &micro)) raise_general("Timestamp overflow", KIVO_HERE);
  return set_last_modified(p, micro);
}

namespace {

int32_t copy_rename_code(uint32_t code) {
  if (is_not_found(code)) return 2;
  if (is_exists(code)) return 3;
  if (code == platform::win_error::access_denied) return 4;
  if (code == platform::win_error::sharing_violation) return 5;
  return 1;
}

}  // namespace

void copy(c_wstring_const_ref existing, c_wstring_const_ref target, bool overwrite, int32_t* result) {
  if (os::copy_file(narrow(existing), narrow(target), !overwrite)) {
    if (result) *result = 0;
    return;
  }
  uint32_t code = platform::last_error();
  log_failure(KIVO_HERE, "CopyFile()", code, existing, target, overwrite);
  if (!result) win::raise_platform_error(code, KIVO_HERE, "CopyFile()");
  *result = copy_rename_code(code);
}

void rename(c_wstring_const_ref existing, c_wstring_const_ref target, bool overwrite, int32_t* result) {
  if (os::move_file(narrow(existing), narrow(target), overwrite)) {
    if (result) *result = 0;
    return;
  }
  uint32_t code = platform::last_error();
  log_failure(KIVO_HERE, "MoveFileEx()", code, existing, target, overwrite);
  if (!result) win::raise_platform_error(code, KIVO_HERE, "MoveFileEx()");
  *result = copy_rename_code(code);
}

void remove(c_wstring_const_ref p, int32_t* result) {
  if (os::delete_file(narrow(p))) {
    if (result) *result = 0;
    return;
  }
  uint32_t code = platform::last_error();
  log_failure(KIVO_HERE, "DeleteFile()", code, p);
  if (!result) win::raise_platform_error(code, KIVO_HERE, "DeleteFile()");
  *result = is_not_found(code) ? 2
            : code == platform::win_error::access_denied      ? 3
            : code == platform::win_error::sharing_violation ? 4
                                                             : 1;
}

namespace file {

bool hidden::wrapper::close(int h) noexcept { return os::close_handle(h); }

namespace {

handle open_impl(c_wstring_const_ref p, int32_t mode, open_result* result, bool raising) {
  handle h;
  if (mode & ~0x3F) {
    if (auto r = incident::report::bug(KIVO_HERE); r.entry) {
      string text;
      append_formatted(text, "Cannot open file. Unknown mode value: %{#08x}.", uint32_t(mode) & ~0x3Fu);
      r.append_message(text);
      r.add_field("Path", p);
    }
    if (raising) raise_general("Precondition violation.", KIVO_HERE);
    if (result) result->code = open_result::invalid_mode;
    return h;
  }
  static constexpr uint32_t k_creation[] = {os::create_new, os::create_always, os::open_existing, os::open_always};
  uint32_t access = ((mode & mode_read) ? os::generic_read : 0) | ((mode & mode_write) ? os::generic_write : 0);
  uint32_t share = ((mode & mode_share_read) ? os::share_read : 0) | ((mode & mode_share_write) ? os::share_write : 0);
  os::handle raw = os::create_file(narrow(p), access, share, k_creation[mode & 3]);
  if (raw != os::invalid_handle) {
    h.reset(raw);
    if (auto r = incident::report::debug(KIVO_HERE); r.entry) {
      r.append_message("CreateFile()");
      r.add_field("Path", p);
      r.add_field("Handle", int64_t(raw));
    }
    if (result) result->code = open_result::success;
    return h;
  }
  uint32_t code = platform::last_error();
  log_failure(KIVO_HERE, "CreateFile()", code, p);
  if (raising) win::raise_platform_error(code, KIVO_HERE, "CreateFile()");
  if (result) {
    result->code = is_not_found(code)                                ? open_result::not_found
                   : code == platform::win_error::access_denied      ? open_result::access_denied
                   : code == platform::win_error::sharing_violation ? open_result::sharing_violation
                   : is_exists(code)                                 ? open_result::already_exists
                                                                     : open_result::general_error;
  }
  return h;
}

}  // namespace

handle open(c_wstring_const_ref p, int32_t mode) { return open_impl(p, mode, nullptr, true); }
handle try_open(c_wstring_const_ref p, int32_t mode, open_result* result) { return open_impl(p, mode, result, false); }

handle open_if_modified(c_wstring_const_ref p, int32_t mode, int64_t& stamp, open_result* result) {
  int64_t now = last_modified(p);
  if (now == stamp && now != 0) {
    if (result) result->code = open_result::success;
    return handle();
  }
  handle h = try_open(p, mode, result);
  if (h) stamp = now;
  return h;
}

int32_t read(handle& h, void* buf, int32_t size) {
  uint32_t done = 0;
  if (!os::read_file(h.get(), buf, uint32_t(size), &done)) win::raise_last_error(KIVO_HERE, "::ReadFile(_h, buf, size, &bytesRead, nullptr)");
  return int32_t(done);
}

int32_t write(handle& h, const void* buf, int32_t size) {
  uint32_t done = 0;
  if (!os::write_file(h.get(), buf, uint32_t(size), &done)) win::raise_last_error(KIVO_HERE, "::WriteFile(_h, buf, size, &bytesWritten, 0)");
  return int32_t(done);
}

int64_t seek(handle& h, int64_t offset) {
  int64_t pos = 0;
  if (!os::set_file_pointer(h.get(), offset, os::seek_begin, &pos)) win::raise_last_error(KIVO_HERE, "::SetFilePointerEx(_h, li, &li, 0)");
  return pos;
}

int64_t seek_relative(handle& h, int64_t offset) {
  int64_t pos = 0;
  if (!os::set_file_pointer(h.get(), offset, os::seek_current, &pos)) win::raise_last_error(KIVO_HERE, "::SetFilePointerEx(_h, li, &li, 1)");
  return pos;
}

int64_t seek_from_end(handle& h, int64_t offset) {
  int64_t pos = 0;
  if (!os::set_file_pointer(h.get(), offset, os::seek_end, &pos)) win::raise_last_error(KIVO_HERE, "::SetFilePointerEx(_h, li, &li, 2)");
  return pos;
}

int64_t position(handle& h) { return seek_relative(h, 0); }

int64_t size(handle& h) {
  os::information info;
  if (!os::get_information(h.get(), &info)) win::raise_last_error(KIVO_HERE, "::GetFileInformationByHandle(_h, &file_info)");
  if (info.size < 0) raise_general("!try_get_size(result, file_info)", KIVO_HERE);
  return info.size;
}

void truncate(handle& h) {
  if (!os::set_end_of_file(h.get())) win::raise_last_error(KIVO_HERE, "::SetEndOfFile(_h)");
}

void flush(handle& h) {
  if (!os::flush_buffers(h.get())) win::raise_last_error(KIVO_HERE, "::FlushFileBuffers(_h)");
}

int32_t close(handle& h) {
  int raw = h.release();
  if (raw == hidden::wrapper::invalid) return 1;
  return os::close_handle(raw) ? 0 : 1;
}

size_result get_size(c_wstring_const_ref p) {
  size_result out;
  open_result opened;
  handle h = try_open(p, mode_open_existing | mode_read | mode_share_read | mode_share_write, &opened);
  if (!h) {
    out.code = opened.code == open_result::not_found           ? size_result::not_found
               : opened.code == open_result::access_denied     ? size_result::access_denied
               : opened.code == open_result::sharing_violation ? size_result::sharing_violation
                                                               : size_result::general_error;
    return out;
  }
  os::information info;
  if (!os::get_information(h.get(), &info) || info.size < 0) {
    out.code = size_result::general_error;
    return out;
  }
  out.code = size_result::success;
  out.size = info.size;
  return out;
}

}  // namespace file

namespace folder {

void create(c_wstring_const_ref p, int32_t* result, bool fail_if_exists) {
  if (os::create_directory(narrow(p))) {
    if (result) *result = 0;
    return;
  }
  uint32_t code = platform::last_error();
  if (is_exists(code) && !fail_if_exists) {
    if (result) *result = 0;
    return;
  }
  log_failure(KIVO_HERE, "CreateDirectory()", code, p);
  if (!result) win::raise_platform_error(code, KIVO_HERE, "CreateDirectory()");
  *result = is_not_found(code) ? 2 : is_exists(code) ? 3 : code == platform::win_error::access_denied ? 4 : 1;
}

namespace {

void create_prefixes(const path& p, int32_t count, int32_t* result) {
  path prefix;
  prefix.root = p.root;
  for (int32_t i = 0; i < count; ++i) {
    prefix.components.push_back(p.components[i]);
    int32_t code = 0;
    create(prefix.native(), result ? &code : nullptr, false);
    if (code != 0) {
      *result = code == 4 ? 2 : 1;
      return;
    }
  }
  if (result) *result = 0;
}

}  // namespace

void create_recursive(const path& p, int32_t* result) { create_prefixes(p, p.components.size(), result); }

void create_parents(const path& p, int32_t* result) {
  create_prefixes(p, p.components.size() < 2 ? 0 : p.components.size() - 1, result);
}

void remove(c_wstring_const_ref p, int32_t* result) {
  if (os::remove_directory(narrow(p))) {
    if (result) *result = 0;
    return;
  }
  uint32_t code = platform::last_error();
  log_failure(KIVO_HERE, "RemoveDirectory()", code, p);
  if (!result) win::raise_platform_error(code, KIVO_HERE, "RemoveDirectory()");
  *result = is_not_found(code)                                ? 2
            : code == platform::win_error::dir_not_empty      ? 3
            : code == platform::win_error::access_denied      ? 4
            : code == platform::win_error::sharing_violation ? 5
                                                             : 1;
}

namespace {

entry make_entry(const os::find_data& d) {
  entry e;
  e.kind = d.directory ? entry::folder : entry::file;
  str::to_wide(e.name, as_ref(d.name));
  e.size = d.size;
  return e;
}

bool is_dot_folder(const entry& e) {
  return e.kind == entry::folder && (e.name == u"." || e.name == u"..");
}

array<entry> list_impl(c_wstring_const_ref p, int32_t* result, const filter* accept) {
  wstring pattern(p);
  if (pattern.empty() || (pattern.back() != u'\\' && pattern.back() != u'/')) pattern.append(u'\\');
  pattern.append(u'*');
  array<entry> out;
  os::find_data d;
  os::search* s = os::find_first(narrow(pattern), &d);
  uint32_t code;
  const char* call = "FindFirstFile()";
  if (s != nullptr) {
    do {
      entry e = make_entry(d);
      bool take = accept != nullptr && *accept ? (*accept)(e) : !is_dot_folder(e);
      if (take) out.push_back(std::move(e));
    } while (os::find_next(s, &d));
    code = platform::last_error();
    call = "FindNextFile()";
    os::find_close(s);
  } else {
    code = platform::last_error();
  }
  if (code == platform::win_error::file_not_found || code == platform::win_error::no_more_files) {
    if (result) *result = 0;
    return out;
  }
  log_failure(KIVO_HERE, call, code, p);
  if (!result) win::raise_platform_error(code, KIVO_HERE, "FindFirstFile()/FindNextFile()");
  *result = code == platform::win_error::path_not_found ? 2 : code == platform::win_error::access_denied ? 3 : 1;
  return array<entry>();
}

int32_t remove_contents(path& p, wstring& text, const remove_decision* decide) {
  if (!p.components.empty()) text.append(u'\\');
  const int32_t keep = text.size();
  text.append(u'*');
  os::find_data d;
  os::search* s = os::find_first(narrow(text), &d);
  text.resize(keep);
  if (s == nullptr) {
    uint32_t code = platform::last_error();
    return is_not_found(code) ? 0 : 1;
  }
  int32_t failures = 0;
  do {
    entry e = make_entry(d);
    if (is_dot_folder(e)) continue;
    p.components.push_back(e.name);
    int32_t action = remove_entry_action::remove;
    if (decide != nullptr && *decide) action = (*decide)(p, e).code;
    text.append(e.name);
    if (action == remove_entry_action::skip) {
      // left alone
    } else if (e.kind == entry::file) {
      if (action == remove_entry_action::remove) {
        int32_t r = 0;
        filesystem2::remove(text, &r);
        if (r != 0 && r != 2) ++failures;
      } else {
        ++failures;
      }
    } else if (action >= remove_entry_action::remove && action <= remove_entry_action::descend_and_remove) {
      if (action == remove_entry_action::remove) {
        failures += remove_contents(p, text, nullptr);
      } else {
        remove_decision copy = *decide;
        failures += remove_contents(p, text, &copy);
      }
      text.resize(keep + e.name.size());
      if (action != remove_entry_action::descend) {
        int32_t r = 0;
        folder::remove(text, &r);
        if (r != 0 && r != 2 && !(r == 3 && action == remove_entry_action::descend_and_remove)) ++failures;
      }
    } else {
      ++failures;
    }
    text.resize(keep);
    p.components.pop_back();
  } while (os::find_next(s, &d));
  if (platform::last_error() != platform::win_error::no_more_files) ++failures;
  os::find_close(s);
  text.resize(keep > 0 && !p.components.empty() ? keep - 1 : keep);
  return failures;
}

}  // namespace

array<entry> list(c_wstring_const_ref p, const filter* accept) { return list_impl(p, nullptr, accept); }

array<entry> try_list(c_wstring_const_ref p, int32_t* result, const filter* accept) {
  int32_t local = 0;
  return list_impl(p, result ? result : &local, accept);
}

int32_t try_remove_contents(const path& p, const remove_decision* decide) {
  if (p.empty()) return 1;
  wstring text = p.native();
  // A link to a folder is not walked: its target is not ours to empty.
  if (os::is_symbolic_link(narrow(text))) return 1;
  path walk = p;
  return remove_contents(walk, text, decide);
}

int32_t try_remove_contents(c_wstring_const_ref text, const remove_decision* decide) {
  return try_remove_contents(path(text), decide);
}

remove_recurse_result try_remove_recurse(const path& p) {
  remove_recurse_result out;
  wstring text = p.native();
  if (!p.empty() && os::is_symbolic_link(narrow(text))) {
    // The link goes, whatever it points to stays.
    int32_t r = 0;
    filesystem2::remove(text, &r);
    out.code = r == 0 ? 0 : r == 2 ? 2 : r == 3 ? 3 : r == 4 ? 4 : 1;
    return out;
  }
  remove_decision decide = [](const path&, const entry& e) {
    return remove_entry_action{e.kind == entry::folder ? remove_entry_action::descend_and_remove : remove_entry_action::remove};
  };
  if (try_remove_contents(p, &decide) != 0) {
    out.code = 1;
    return out;
  }
  int32_t r = 0;
  folder::remove(text, &r);
  out.code = r == 0 ? 0 : r == 2 ? 2 : r == 4 ? 3 : r == 5 ? 4 : 1;
  return out;
}

remove_recurse_result try_remove_recurse(c_wstring_const_ref text) { return try_remove_recurse(path(text)); }

}  // namespace folder
}  // namespace kivo::filesystem2

#pragma once
// Paths, files and folders. Every file-system access of the program goes
// through here.
//
// A path is a root (empty, "\", a drive root "C:\" or a UNC root
// "\\server\") and the component names below it; '\' and '/' both separate
// when text is parsed, and the native text joins with '\'. The operating
// system layer (platform/file_api.h) takes that text as it is.
//
// Most operations come in two forms: given no result slot (null) they raise
// kivo::win::platform_exception naming the failed call; given a slot they
// store a small result code and raise nothing. Both forms write a Debug
// incident for a failing call.
#include <cstdint>

#include "kivo_array.h"
#include "kivo_callback.h"
#include "kivo_error.h"
#include "kivo_string.h"

namespace kivo {

// A UTF-16 text view whose characters are followed by a NUL.
class c_wstring_const_ref : public wstring_ref {
 public:
  c_wstring_const_ref(const wstring& s) noexcept : wstring_ref(s.data(), s.size()) {}
  c_wstring_const_ref(const char16_t* text) noexcept : wstring_ref(text) {}
};

// An owned operating-system handle, closed when destroyed or replaced.
template <class W>
class auto_generic_handle {
 public:
  using type = typename W::type;
  auto_generic_handle() noexcept = default;
  explicit auto_generic_handle(type h) noexcept : h_(h) {}
  auto_generic_handle(auto_generic_handle&& o) noexcept : h_(o.release()) {}
  auto_generic_handle& operator=(auto_generic_handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  auto_generic_handle(const auto_generic_handle&) = delete;
  auto_generic_handle& operator=(const auto_generic_handle&) = delete;
  ~auto_generic_handle() { reset(); }

  bool valid() const noexcept { return h_ != W::invalid; }
  explicit operator bool() const noexcept { return valid(); }
  type get() const noexcept { return h_; }
  type release() noexcept {
    type h = h_;
    h_ = W::invalid;
    return h;
  }
  void reset(type h = W::invalid) noexcept {
    if (h_ != W::invalid && h_ != h) W::close(h_);
    h_ = h;
  }

 private:
  type h_ = W::invalid;
};

namespace filesystem2 {

class path {
 public:
  wstring root;
  array<wstring> components;

  path() noexcept = default;
  path(const path&) = default;
  path(path&& o) noexcept;
  explicit path(wstring_ref text) { assign(text); }
  path& operator=(const path&) = default;
  // Copies the root, takes the other's components; the other keeps its root.
  path& operator=(path&& o) noexcept;

  // Replaces root and components by the parse of text. Always succeeds.
  path& assign(wstring_ref text);
  bool is_valid() const;
  bool empty() const noexcept { return root.empty() && components.empty(); }

  // Root, then the components joined by '\'.
  void append_native(wstring& out) const;
  wstring native() const;
  // The same join in the system's 8-bit code page.
  void append_narrow(string& out) const;

  bool root_equals(const path& other) const;
  // At least the other's components, the first of them equal ignoring case.
  bool components_start_with(const path& other) const;
};

// The path with name appended verbatim as one more component.
path operator/(path p, wstring_ref name);

// Position of the last '.', or the length for names without one and for
// "." and "..".
int32_t extension_position(wstring_ref name);
void replace_extension(wstring& name, wstring_ref extension);

bool is_valid_name(wstring_ref name);
bool is_valid_server_name(wstring_ref name);

enum path_type : int32_t { type_error = 0, type_not_found = 1, type_file = 2, type_folder = 3 };
string_ref path_type_text(int32_t type);
path_type get_type(c_wstring_const_ref path);

// Unix time in microseconds of the last write; 0 when unknown. Never raises.
int64_t last_modified(c_wstring_const_ref path);
int64_t last_modified(const path& p);
bool set_last_modified(c_wstring_const_ref path, int64_t unix_micro);
bool set_last_modified(const path& p, int64_t unix_micro);
bool set_last_modified_seconds(c_wstring_const_ref path, int64_t unix_seconds);

// Result codes: 0 success, 1 general error, 2 not found, 3 already exists,
// 4 access denied, 5 sharing violation.
void copy(c_wstring_const_ref existing, c_wstring_const_ref target, bool overwrite, int32_t* result = nullptr);
void rename(c_wstring_const_ref existing, c_wstring_const_ref target, bool overwrite, int32_t* result = nullptr);
// Result codes: 0 success, 1 general error, 2 not found, 3 access denied,
// 4 sharing violation.
void remove(c_wstring_const_ref path, int32_t* result = nullptr);

namespace file {

namespace hidden {
struct wrapper {
  using type = int;
  static constexpr int invalid = -1;
  static bool close(int h) noexcept;
};
}  // namespace hidden

using handle = auto_generic_handle<hidden::wrapper>;

// The result of an open, with the error domain "FILE-OPEN".
struct open_result {
  enum code_type : int32_t {
    success = 0,
    general_error = 1,
    invalid_mode = 2,
    not_found = 3,
    already_exists = 4,
    access_denied = 5,
    sharing_violation = 6,
  };
  int32_t code = success;

  class _domain final : public error_domain {
   public:
    string_ref name() const override;  // "FILE-OPEN"
    void describe(int32_t code, string& out) const override;
  };
  static const _domain& domain() noexcept;
  static string_ref text(int32_t code);
  string_ref text() const { return text(code); }
};

// Mode bits: 0-1 creation (0 create new, 1 create always, 2 open existing,
// 3 open always), 4 read, 8 write, 16 others may read, 32 others may write.
enum mode : int32_t {
  mode_create_new = 0,
  mode_create_always = 1,
  mode_open_existing = 2,
  mode_open_always = 3,
  mode_read = 4,
  mode_write = 8,
  mode_share_read = 16,
  mode_share_write = 32,
};

// Raising form.
handle open(c_wstring_const_ref path, int32_t mode);
// Try form: never raises; the result goes to the slot when one is given.
handle try_open(c_wstring_const_ref path, int32_t mode, open_result* result = nullptr);
// Opens only when the last-modified time differs from stamp (or is 0);
// stamp then takes the new time.
handle open_if_modified(c_wstring_const_ref path, int32_t mode, int64_t& stamp, open_result* result = nullptr);

int32_t read(handle& h, void* buf, int32_t size);
int32_t write(handle& h, const void* buf, int32_t size);
int64_t seek(handle& h, int64_t offset);
int64_t seek_relative(handle& h, int64_t offset);
int64_t seek_from_end(handle& h, int64_t offset);
int64_t position(handle& h);
int64_t size(handle& h);
void truncate(handle& h);
void flush(handle& h);
// Takes the handle out of its owner and closes it: 1 when closing failed.
int32_t close(handle& h);

struct size_result {
  enum code_type : int32_t {
    success = 0,
    general_error = 1,
    not_file = 2,
    not_found = 3,
    access_denied = 4,
    sharing_violation = 5,
  };
  int32_t code = general_error;
  int64_t size = 0;

  // Raises "Precondition violation" unless the code is 0.
  int64_t value() const;
  // The size in decimal, or the code's text.
  string text() const;
};
size_result get_size(c_wstring_const_ref path);

}  // namespace file

namespace folder {

struct entry {
  enum kind_type : int32_t { file = 1, folder = 2 };
  int32_t kind = file;
  wstring name;
  int64_t size = 0;
};

struct remove_entry_action {
  enum code_type : int32_t { skip = 0, remove = 1, descend = 2, descend_and_remove = 3 };
  int32_t code = skip;
};

using filter = callback<bool(const entry&)>;
using remove_decision = callback<remove_entry_action(const path&, const entry&)>;

// Result codes: 0 success, 1 general error, 2 not found, 3 already exists,
// 4 access denied.
void create(c_wstring_const_ref path, int32_t* result = nullptr, bool fail_if_exists = true);
// Result codes: 0 success, 1 general error, 2 access denied.
void create_recursive(const path& p, int32_t* result = nullptr);
void create_parents(const path& p, int32_t* result = nullptr);
// Result codes: 0 success, 1 general error, 2 not found, 3 not empty,
// 4 access denied, 5 sharing violation.
void remove(c_wstring_const_ref path, int32_t* result = nullptr);
// Raising form.
array<entry> list(c_wstring_const_ref path, const filter* accept = nullptr);
// Try form. Result codes: 0 success, 1 general error, 2 not found, 3 access denied.
array<entry> try_list(c_wstring_const_ref path, int32_t* result = nullptr, const filter* accept = nullptr);

// Removes what the folder holds; returns the number of failures.
int32_t try_remove_contents(const path& p, const remove_decision* decide = nullptr);
int32_t try_remove_contents(c_wstring_const_ref text, const remove_decision* decide = nullptr);

// 0 success, 1 general error, 2 not found, 3 access denied, 4 sharing violation.
struct remove_recurse_result {
  int32_t code = 0;
};
remove_recurse_result try_remove_recurse(const path& p);
remove_recurse_result try_remove_recurse(c_wstring_const_ref text);

}  // namespace folder
}  // namespace filesystem2
}  // namespace kivo

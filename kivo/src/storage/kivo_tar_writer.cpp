#include "kivo_tar_writer.h"

#include <cstring>

#include "kivo_exception.h"
#include "kivo_format.h"
#include "kivo_memory.h"
#include "kivo_charset.h"
#include "kivo_time.h"
#include "kivo_zlib.h"

namespace kivo::file_archive::tar {

namespace fs = filesystem2;

writer_input_source::~writer_input_source() = default;

namespace {

constexpr int32_t block_bytes = 16384;

string path_text(const fs::path& p) {
  string out;
  str::from_wide(out, p.native());
  return out;
}

class input_file final : public writer_input_source {
 public:
  explicit input_file(const fs::path& p) {
    fs::file::open_result result;
    h_ = fs::file::try_open(p.native(), fs::file::mode_open_existing | fs::file::mode_read | fs::file::mode_share_read,
                            &result);
    if (!h_.valid()) errors.push(result.code, fs::file::open_result::domain(), KIVO_HERE, path_text(p));
  }
  int32_t read(array_ref<uint8_t> buffer) override {
    return h_.valid() ? fs::file::read(h_, buffer.data(), buffer.count()) : 0;
  }

 private:
  fs::file::handle h_;
};

class input_memory final : public writer_input_source {
 public:
  explicit input_memory(array_const_ref<uint8_t> bytes) : rest_(bytes) {}
  int32_t read(array_ref<uint8_t> buffer) override {
    const int32_t n = buffer.count() < rest_.count() ? buffer.count() : rest_.count();
    std::memcpy(buffer.data(), rest_.data(), static_cast<size_t>(n));
    rest_ = rest_.skip(n);
    return n;
  }

 private:
  array_const_ref<uint8_t> rest_;
};

class input_deserializer final : public writer_input_source {
 public:
  explicit input_deserializer(deserializer2& source) : source_(source) {}
  int32_t read(array_ref<uint8_t> buffer) override { return source_.read(buffer); }

 private:
  deserializer2& source_;
};

// The output file; removed at destruction unless the archive was completed.
class output_file {
 public:
  output_file(const fs::path& p, int32_t overwrite) : path_(p) {
    fs::file::open_result result;
    const int32_t mode = (overwrite == 1 ? fs::file::mode_create_always : fs::file::mode_create_new) |
                         fs::file::mode_read | fs::file::mode_write;
    h_ = fs::file::try_open(p.native(), mode, &result);
    if (!h_.valid()) errors.push(result.code, fs::file::open_result::domain(), KIVO_HERE, path_text(p));
  }
  ~output_file() {
    if (!h_.valid()) return;
    fs::file::close(h_);
    if (!complete) {
      int32_t ignored = 0;
      fs::remove(path_.native(), &ignored);
    }
  }
  void write(array_const_ref<uint8_t> bytes) {
    if (!errors.empty() || complete) return;
    if (fs::file::write(h_, bytes.data(), bytes.count()) != bytes.count()) {
      string note = path_text(path_);
      note.append("\nPartial write; possibly out of disk space.");
      errors.push(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, note);
    }
  }
  void finish() { fs::file::truncate(h_); }

  error_stack errors;
  bool complete = false;

 private:
  fs::path path_;
  fs::file::handle h_;
};

// State of one run of write().
class writing_state {
 public:
  writing_state(writer::shared_info& shared, output_file& sink)
      : shared_(shared), sink_(sink), deflater_(zlib::deflate_stream::configuration{1, 6}), out_view_(output_) {
    archive_time_ = time::now_unix();
  }
  ~writing_state() {
    secure_wipe(block_, sizeof(block_));
    secure_wipe(output_, sizeof(output_));
  }

  bool run();

 private:
  void fail(int32_t code, string note) {
    std::lock_guard<std::mutex> guard(shared_.lock);
    shared_.errors.push(code, generic_error::domain(), KIVO_HERE, static_cast<string&&>(note));
  }
  void take_errors(const error_stack& errors) {
    std::lock_guard<std::mutex> guard(shared_.lock);
    shared_.errors.append(errors);
  }
  void add_processed(int64_t n) {
    std::lock_guard<std::mutex> guard(shared_.lock);
    shared_.processed += n;
  }
  bool drain_output();
  bool compress(array_const_ref<uint8_t> bytes);
  bool finish_stream();
  bool size_pass();
  bool write_entry(writer_file_entry& entry);

  writer::shared_info& shared_;
  output_file& sink_;
  zlib::deflate_stream deflater_;
  int64_t archive_time_;
  uint8_t block_[block_bytes] = {};
  uint8_t output_[block_bytes] = {};
  array_ref<uint8_t> out_view_;
};

bool writing_state::drain_output() {
  const int32_t filled = block_bytes - out_view_.count();
  if (filled > 0) {
    sink_.write(array_const_ref<uint8_t>(output_, filled));
    if (!sink_.errors.empty()) {
      take_errors(sink_.errors);
      return false;
    }
    std::lock_guard<std::mutex> guard(shared_.lock);
    shared_.compressed += filled;
  }
  out_view_ = array_ref<uint8_t>(output_, block_bytes);
  return true;
}

bool writing_state::compress(array_const_ref<uint8_t> bytes) {
  while (!bytes.empty()) {
    const int32_t before_in = bytes.count(), before_out = out_view_.count();
    if (deflater_.process(out_view_, bytes) != zlib::deflate_stream::ready) {
      array<error_entry> errors;
      deflater_.errors(errors);
      std::lock_guard<std::mutex> guard(shared_.lock);
      for (const auto& e : errors) shared_.errors.push(e.code, *e.domain, e.location, e.note);
      return false;
    }
    const bool no_progress = bytes.count() == before_in && out_view_.count() == before_out;
    if ((out_view_.count() == 0 || no_progress) && !drain_output()) return false;
  }
  return true;
}

bool writing_state::finish_stream() {
  for (;;) {
    const int32_t s = deflater_.finish(out_view_);
    if (s == zlib::deflate_stream::failed) {
      array<error_entry> errors;
      deflater_.errors(errors);
      std::lock_guard<std::mutex> guard(shared_.lock);
      for (const auto& e : errors) shared_.errors.push(e.code, *e.domain, e.location, e.note);
      return false;
    }
    if (!drain_output()) return false;
    if (s == zlib::deflate_stream::finished) return true;
  }
}

bool writing_state::size_pass() {
  int64_t total = 1024;
  for (auto& entry : shared_.entries) {
    int64_t size = -1;
    switch (entry.kind) {
      case writer_file_entry::file: {
        const auto r = fs::file::get_size(entry.file_path.native());
        if (r.code == fs::file::size_result::success) {
          size = r.size;
        } else {
          string note = path_text(entry.file_path);
          note.append("\n");
          note.append(r.text());
          fail(generic_error::subcomponent_failure, note);
          return false;
        }
        break;
      }
      case writer_file_entry::stream:
        size = entry.source.remaining();
        break;
      case writer_file_entry::bytes:
        size = entry.data.size();
        break;
      case writer_file_entry::text:
        size = entry.text_data.size();
        break;
      default:
        break;
    }
    if (size < 0) {
      string note = path_text(entry.name);
      note.append("\nThe size of the archive entry is not known.");
      fail(generic_error::subcomponent_failure, note);
      return false;
    }
    if (size > writer::max_entry_size) {
      string note = path_text(entry.name);
      note.append(format("\nThe archive entry is too long (%{} bytes; the limit is %{} bytes)", size,
                         writer::max_entry_size));
      fail(generic_error::syntax_error, note);
      return false;
    }
    entry.size = size;
    total += (size + 511) / 512 * 512 + 512;
  }
  std::lock_guard<std::mutex> guard(shared_.lock);
  shared_.total = total;
  return true;
}

void write_octal(uint8_t* field, int32_t digits, uint64_t value) {
  for (int32_t i = digits - 1; i >= 0; --i) {
    field[i] = static_cast<uint8_t>('0' + (value & 7));
    value >>= 3;
  }
  field[digits] = 0;
}

bool writing_state::write_entry(writer_file_entry& entry) {
  {
    std::lock_guard<std::mutex> guard(shared_.lock);
    shared_.current_entry = entry.name;
    shared_.processed += 512;
  }
  string name = path_text(entry.name);
  name.replace_all("\\", "/");
  if (name.size() > writer::max_name_bytes) {
    string note = path_text(entry.name);
    note.append(format("\nThe archive entry name is too long  (%{} bytes; the limit is %{} bytes)", name.size(),
                       writer::max_name_bytes));
    fail(generic_error::syntax_error, note);
    return false;
  }
  uint8_t* h = block_;
  std::memset(h, 0, 512);
  std::memcpy(h, name.data(), static_cast<size_t>(name.size()));
  std::memcpy(h + 100, "0000600", 8);
  std::memcpy(h + 108, "0000000", 8);
  std::memcpy(h + 116, "0000000", 8);
  write_octal(h + 124, 11, static_cast<uint64_t>(entry.size));
  const int64_t time = archive_time_ < 0 ? 0 : (archive_time_ > writer::max_entry_size ? writer::max_entry_size : archive_time_);
  write_octal(h + 136, 11, static_cast<uint64_t>(time));
  std::memset(h + 148, ' ', 8);
  h[156] = '0';
  uint32_t sum = 0;
  for (int i = 0; i < 512; ++i) sum += h[i];
  write_octal(h + 148, 7, sum);  // seven digits; byte 155 stays a space
  h[155] = ' ';
  if (!compress(array_const_ref<uint8_t>(h, 512))) return false;

  auto_ptr<writer_input_source> owned;
  writer_input_source* source = nullptr;
  switch (entry.kind) {
    case writer_file_entry::file:
      owned = auto_ptr<writer_input_source>(new input_file(entry.file_path));
      source = owned.get();
      break;
    case writer_file_entry::stream:
      owned = auto_ptr<writer_input_source>(new input_deserializer(entry.source));
      source = owned.get();
      break;
    case writer_file_entry::bytes:
      owned = auto_ptr<writer_input_source>(new input_memory(entry.data));
      source = owned.get();
      break;
    default:
      owned = auto_ptr<writer_input_source>(
          new input_memory(array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(entry.text_data.data()),
                                                    entry.text_data.size())));
      source = owned.get();
      break;
  }
  int64_t count = 0;
  for (;;) {
    if (!source->errors.empty()) {
      take_errors(source->errors);
      return false;
    }
    const int32_t n = source->read(array_ref<uint8_t>(block_, block_bytes));
    if (!source->errors.empty()) {
      take_errors(source->errors);
      return false;
    }
    if (n <= 0) break;
    count += n;
    add_processed(n);
    if (count > entry.size) break;
    if (!compress(array_const_ref<uint8_t>(block_, n))) return false;
  }
  if (count != entry.size) {
    string note = path_text(entry.name);
    note.append("\nInput data size mismatch.");
    fail(generic_error::subcomponent_failure, note);
    return false;
  }
  const int32_t pad = static_cast<int32_t>((512 - entry.size % 512) % 512);
  if (pad > 0) {
    std::memset(block_, 0, static_cast<size_t>(pad));
    add_processed(pad);
    if (!compress(array_const_ref<uint8_t>(block_, pad))) return false;
  }
  return true;
}

bool writing_state::run() {
  if (!sink_.errors.empty()) {
    take_errors(sink_.errors);
    return false;
  }
  if (!size_pass()) return false;
  for (auto& entry : shared_.entries)
    if (!write_entry(entry)) return false;
  std::memset(block_, 0, 1024);
  add_processed(1024);
  if (!compress(array_const_ref<uint8_t>(block_, 1024)) || !finish_stream()) return false;
  sink_.finish();
  if (!sink_.errors.empty()) {
    take_errors(sink_.errors);
    return false;
  }
  sink_.complete = true;
  return true;
}

}  // namespace

writer_file_entry& writer::new_entry(const fs::path& name) {
  if (!shared_) shared_ = make_shared<shared_info>();
  std::lock_guard<std::mutex> guard(shared_->lock);
  shared_->entries.emplace_back();
  writer_file_entry& e = shared_->entries.back();
  e.name = name;
  return e;
}

void writer::add(const fs::path& name, const fs::path& file) {
  if (state_ != idle) return;
  writer_file_entry& e = new_entry(name);
  e.kind = writer_file_entry::file;
  e.file_path = file;
}
void writer::add(const fs::path& name, array<uint8_t> bytes) {
  if (state_ != idle) return;
  writer_file_entry& e = new_entry(name);
  e.kind = writer_file_entry::bytes;
  e.data = static_cast<array<uint8_t>&&>(bytes);
}
void writer::add(const fs::path& name, string text) {
  if (state_ != idle) return;
  writer_file_entry& e = new_entry(name);
  e.kind = writer_file_entry::text;
  e.text_data = static_cast<string&&>(text);
}
void writer::add(const fs::path& name, deserializer2 source) {
  if (state_ != idle) return;
  writer_file_entry& e = new_entry(name);
  e.kind = writer_file_entry::stream;
  e.source = static_cast<deserializer2&&>(source);
}

void writer::set_state(int32_t s) {
  if (s == state_) return;
  state_ = s;
  if (state_changed.has_message()) state_changed.post();
}

void writer::write(const optional<fs::path>& output, int32_t overwrite) {
  if (state_ != idle) return;
  if (!shared_) shared_ = make_shared<shared_info>();
  set_state(writing);
  shared_info& shared = *shared_;
  {
    std::lock_guard<std::mutex> guard(shared.lock);
    shared.output = output;
    shared.overwrite = overwrite;
  }
  bool ok = false;
  if (output) {
    try {
      output_file sink(output.value(), overwrite);
      writing_state state(shared, sink);
      ok = state.run();
    } catch (const exception& e) {
      std::lock_guard<std::mutex> guard(shared.lock);
      shared.errors.push(generic_error::subcomponent_failure, generic_error::domain(), e.where(), e.describe());
    }
  }
  if (!ok) {
    string note("Failed to create archive.");
    if (output) {
      note.append("\n");
      note.append(path_text(output.value()));
    }
    std::lock_guard<std::mutex> guard(shared.lock);
    shared.errors.push(generic_error::subcomponent_failure, generic_error::domain(), KIVO_HERE, note);
  }
  bool failed_now;
  {
    std::lock_guard<std::mutex> guard(shared.lock);
    failed_now = !shared.errors.empty();
  }
  set_state(failed_now ? failed : written);
}

void writer::errors(error_stack& target) const {
  if (state_ != failed || !shared_) return;
  std::lock_guard<std::mutex> guard(shared_->lock);
  target = shared_->errors;
}

}  // namespace kivo::file_archive::tar

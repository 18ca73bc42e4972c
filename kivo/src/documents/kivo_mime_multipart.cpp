#include "kivo_mime_multipart.h"

#include <cstring>

#include "kivo_exception.h"
#include "kivo_random_uniform.h"
#include "kivo_stream_file.h"

namespace kivo::mime {

namespace {

constexpr char crlf[] = "\r\n";
constexpr char boundary_alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

int32_t find_bytes(bytes_ref hay, bytes_ref needle, int32_t from) noexcept {
  if (needle.empty() || needle.count() > hay.count()) return npos;
  const uint8_t first = needle[0];
  for (int32_t i = from; i <= hay.count() - needle.count(); ++i) {
    const void* hit = std::memchr(hay.data() + i, first, static_cast<size_t>(hay.count() - needle.count() - i + 1));
    if (!hit) return npos;
    i = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - hay.data());
    if (std::memcmp(hay.data() + i, needle.data(), static_cast<size_t>(needle.count())) == 0) return i;
  }
  return npos;
}

bool contains(bytes_ref hay, string_ref needle) { return find_bytes(hay, as_bytes(needle), 0) != npos; }

// Walks the formatted body: text pieces and body sources in order.
template <class Emit>
void walk(const multipart& m, string_ref boundary, Emit& emit) {
  array<uint8_t> text;
  auto put = [&](string_ref s) { text.append(as_bytes(s)); };
  if (!m.preamble.empty()) {
    text.append(m.preamble.ref());
    put(crlf);
  }
  for (int32_t i = 0; i < m.parts.size(); ++i) {
    const multipart::part& p = *m.parts[i];
    if (i) put(crlf);
    put("--");
    put(boundary);
    put(crlf);
    for (const auto& h : p.headers) {
      put(h->name.ref());
      put(": ");
      put(h->value.ref());
      put(crlf);
    }
    put(crlf);
    if (p.body_source) {
      emit.text(text);
      text.clear();
      emit.source(*p.body_source);
    } else {
      text.append(p.body.ref());
    }
  }
  put(crlf);
  put("--");
  put(boundary);
  put("--");
  if (!m.epilogue.empty()) {
    put(crlf);
    text.append(m.epilogue.ref());
  }
  emit.text(text);
}

struct memory_emit {
  array<uint8_t>& out;
  void text(array<uint8_t>& t) { out.append(t.ref()); }
  void source(multipart::body_source_factory& f) {
    auto_ptr<deserializer> s = f.create();
    const int64_t length = s->remaining();
    if (length >= 0x7FFFFFFF - int64_t(out.size())) raise_general("MIME multipart body is too large", KIVO_HERE);
    const int32_t at = out.size();
    out.resize(at + static_cast<int32_t>(length));
    const int32_t n = length ? s->read(array_ref<uint8_t>(out.data() + at, static_cast<int32_t>(length))) : 0;
    out.resize(at + (n > 0 ? n : 0));
  }
};

// The stream of format_and_stream: the text between bodies in blob sources,
// each body source in between.
class aggregator : public seekable, public deserializer {
 public:
  void add(auto_ptr<deserializer> s) {
    const int64_t start = ends_.empty() ? 0 : ends_.back();
    ends_.push_back(start + s->remaining());
    parts_.push_back(static_cast<auto_ptr<deserializer>&&>(s));
  }
  void text(array<uint8_t>& t) {
    add(auto_ptr<deserializer>(new hidden::blob_deserializer<>(static_cast<array<uint8_t>&&>(t))));
    t = array<uint8_t>();
  }
  void source(multipart::body_source_factory& f) { add(f.create()); }

  seekable* as_seekable() override { return this; }

  int32_t read(array_ref<uint8_t> buffer) override {
    int32_t done = 0;
    while (done < buffer.count() && current_ < parts_.size()) {
      if (position_ >= ends_[current_]) {
        ++current_;
        continue;
      }
      const int32_t n = parts_[current_]->read(array_ref<uint8_t>(buffer.data() + done, buffer.count() - done));
      if (n <= 0) break;
      done += n;
      position_ += n;
    }
    return done;
  }

  int64_t remaining() override {
    if (parts_.empty()) return 0;
    const int64_t end = ends_.back();
    return (end > position_ ? end : position_) - position_;
  }

  int64_t seek_from_start(int64_t o) override { return move_to(o); }
  int64_t seek_from_current(int64_t o) override { return move_to(position_ + o); }
  int64_t seek_from_end(int64_t o) override { return move_to((ends_.empty() ? 0 : ends_.back()) + o); }

 private:
  int64_t start_of(int32_t i) const { return i ? ends_[i - 1] : 0; }

  int64_t move_to(int64_t target) {
    hidden::checked_position(target, KIVO_HERE);
    if (target == position_) return position_;
    position_ = target;
    if (parts_.empty() || target >= ends_.back()) {
      current_ = parts_.size();
      return position_;
    }
    int32_t i = parts_.size() - 1;
    while (i > 0 && target < start_of(i)) {
      parts_[i]->as_seekable()->seek_from_end(-(ends_[i] - start_of(i)));
      --i;
    }
    parts_[i]->as_seekable()->seek_from_end(target - ends_[i]);
    current_ = i;
    return position_;
  }

  array<auto_ptr<deserializer>> parts_;
  array<int64_t> ends_;
  int32_t current_ = 0;
  int64_t position_ = 0;
};

bool ends_with_crlf(bytes_ref b, int32_t end) { return end >= 2 && b[end - 2] == '\r' && b[end - 1] == '\n'; }

}  // namespace

multipart::body_source_factory::~body_source_factory() = default;

auto_ptr<deserializer> multipart::file_body_source::do_create() {
  using namespace filesystem2::file;
  handle h = try_open(path_.native(), mode_open_existing | mode_read | mode_share_read);
  if (!h.valid()) return auto_ptr<deserializer>(new empty_deserializer());
  return auto_ptr<deserializer>(new deserializer_<handle>(static_cast<handle&&>(h)));
}

void multipart::part::add_header(string_ref name, string_ref value) {
  auto_ptr<header_field> f(new header_field{intern(name), intern(value)});
  headers.push_back(static_cast<auto_ptr<header_field>&&>(f));
}

multipart::part& multipart::add_part() { return *parts.push_back(auto_ptr<part>(new part())); }

string multipart::generate_boundary() const {
  using random::uniform::generator;
  generator& g = generator::acquire_thread_instance();
  struct release_on_exit {
    ~release_on_exit() { generator::release_thread_instance(); }
  } release;
  const bytes_ref alphabet(reinterpret_cast<const uint8_t*>(boundary_alphabet), 62);
  string candidate;
  candidate.resize(48);
  for (int retries = 0;; ++retries) {
    g.fill_from_alphabet(array_ref<uint8_t>(reinterpret_cast<uint8_t*>(candidate.data()), 48), alphabet);
    bool suitable = !contains(preamble.ref(), candidate.ref()) && !contains(epilogue.ref(), candidate.ref());
    for (int32_t i = 0; suitable && i < parts.size(); ++i) {
      const part& p = *parts[i];
      if (!p.body_source && contains(p.body.ref(), candidate.ref())) suitable = false;
      for (const auto& h : p.headers)
        if (contains(as_bytes(h->name.ref()), candidate.ref()) || contains(as_bytes(h->value.ref()), candidate.ref()))
          suitable = false;
    }
    if (suitable) return candidate;
    if (retries >= 11) raise_general("Failed to generate suitable MIME multipart boundary", KIVO_HERE);
  }
}

void multipart::format(array<uint8_t>& out, string_ref boundary) const {
  memory_emit emit{out};
  walk(*this, boundary, emit);
}

void multipart::format(string& out, string_ref boundary) const {
  array<uint8_t> bytes;
  format(bytes, boundary);
  out.append(as_text(bytes.ref()));
}

auto_ptr<deserializer> multipart::format_and_stream(string_ref boundary) const {
  auto_ptr<aggregator> a(new aggregator());
  walk(*this, boundary, *a);
  return auto_ptr<deserializer>(a.release());
}

bool multipart::parse(bytes_ref body, string_ref boundary) {
  const bytes_ref b = as_bytes(boundary);
  array<uint8_t> new_preamble, new_epilogue;
  array<auto_ptr<part>> new_parts;
  int32_t previous_end = -1;  // end of the previous delimiter line
  int32_t from = 0;
  for (;;) {
    const int32_t hit = find_bytes(body, b, from);
    if (hit == npos) return false;
    from = hit + 1;
    if (hit < 2 || body[hit - 1] != '-' || body[hit - 2] != '-') continue;
    const int32_t dashes = hit - 2;
    int32_t text_end = ends_with_crlf(body, dashes) ? dashes - 2 : dashes;
    if (previous_end < 0) {
      new_preamble.append(body.first(text_end < 0 ? 0 : text_end));
    } else {
      // A delimiter right after the previous one: the CRLF before its "--"
      // ends the previous delimiter line, and the part is empty (no header
      // lines, no body), which is kept.
      if (text_end < previous_end) text_end = previous_end;
      const bytes_ref text = body.sub(previous_end, text_end - previous_end);
      const int32_t split = find_bytes(text, as_bytes(string_ref("\r\n\r\n")), 0);
      const bytes_ref header_block = split == npos ? text : text.first(split + 2);
      auto_ptr<part> p(new part());
      if (split != npos) p->body.append(text.skip(split + 4));
      bool good = true;
      string_ref lines = as_text(header_block);
      while (good && !lines.empty()) {
        int32_t end = 0;
        while (end < lines.count() && lines[end] != '\r' && lines[end] != '\n') ++end;
        const string_ref line = lines.first(end);
        lines = lines.skip(end + 1);
        if (line.empty()) continue;
        header_field f;
        if (!f.parse(line, ':', false)) good = false;
        else p->headers.push_back(auto_ptr<header_field>(new header_field(static_cast<header_field&&>(f))));
      }
      if (good) new_parts.push_back(static_cast<auto_ptr<part>&&>(p));
    }
    int32_t after = hit + b.count();
    const bool closing = after + 2 <= body.count() && body[after] == '-' && body[after + 1] == '-';
    // The rest of the delimiter line and its line break are skipped.
    const int32_t line_end = find_bytes(body, as_bytes(string_ref(crlf)), after);
    after = line_end == npos ? body.count() : line_end + 2;
    if (closing) {
      new_epilogue.append(body.skip(after));
      break;
    }
    previous_end = after;
    from = after;
  }
  preamble.swap(new_preamble);
  parts.swap(new_parts);
  epilogue.swap(new_epilogue);
  return true;
}

}  // namespace kivo::mime

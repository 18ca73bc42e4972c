#include "kivo_bson.h"

#include <cstring>

#include "kivo_convert.h"
#include "kivo_file_contents.h"
#include "kivo_stream_file.h"

namespace kivo::bson {

namespace {

void put_u32(kivo::array<uint8_t>& out, uint32_t v) { out.append_u32_le(v); }

void put_name(kivo::array<uint8_t>& out, string_ref name) {
  const int32_t zero = name.find('\0');
  out.append(as_bytes(name.first(zero)));
  out.push_back(0);
}

void write_document_of(kivo::array<uint8_t>& out, const json::object& v);

void write_value(kivo::array<uint8_t>& out, string_ref name, const json::object& v) {
  switch (v.kind()) {
    case json::string_kind: {
      out.push_back(0x02);
      put_name(out, name);
      const string& s = v.get_string();
      put_u32(out, static_cast<uint32_t>(s.length()) + 1);
      out.append(as_bytes(s.ref()));
      out.push_back(0);
      break;
    }
    case json::array_kind:
      out.push_back(0x04);
      put_name(out, name);
      write_document_of(out, v);
      break;
    case json::dict_kind:
      out.push_back(0x03);
      put_name(out, name);
      write_document_of(out, v);
      break;
    case json::bool_kind:
      out.push_back(0x08);
      put_name(out, name);
      out.push_back(v.get_bool() ? 1 : 0);
      break;
    case json::int_kind: {
      const int64_t i = v.get_int();
      if (i >= INT32_MIN && i <= INT32_MAX) {
        out.push_back(0x10);
        put_name(out, name);
        put_u32(out, static_cast<uint32_t>(static_cast<int32_t>(i)));
      } else {
        out.push_back(0x12);
        put_name(out, name);
        out.append_u64_le(static_cast<uint64_t>(i));
      }
      break;
    }
    case json::float_kind: {
      out.push_back(0x01);
      put_name(out, name);
      uint64_t bits;
      const double d = v.get_double();
      std::memcpy(&bits, &d, 8);
      out.append_u64_le(bits);
      break;
    }
    default:
      out.push_back(0x0A);
      put_name(out, name);
      break;
  }
}

void write_document_of(kivo::array<uint8_t>& out, const json::object& v) {
  const int32_t start = out.size();
  put_u32(out, 0);
  if (v.kind() == json::dict_kind) {
    for (const auto& e : v.get_dict()) write_value(out, e.key.ref(), e.value);
  } else {
    const json::array& a = v.get_array();
    for (int32_t i = 0; i < a.size(); ++i) write_value(out, convert::int_to_text(i).ref(), a[i]);
  }
  out.push_back(0);
  const uint32_t length = static_cast<uint32_t>(out.size() - start);
  for (int k = 0; k < 4; ++k) out[start + k] = static_cast<uint8_t>(length >> (8 * k));
}

inline uint32_t u32(const uint8_t* p) noexcept {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t u64(const uint8_t* p) noexcept { return uint64_t(u32(p)) | uint64_t(u32(p + 4)) << 32; }

// Reads one document from the front of `in` into a dict or array target and
// advances `in` past it.
bool read_document(bytes_ref& in, json::object& target, int32_t depth) {
  if (depth > max_depth || in.count() < 4) return false;
  const int64_t total = static_cast<int32_t>(u32(in.data()));
  if (total <= 4 || total - 4 > in.count() - 4) return false;
  const uint8_t* p = in.data() + 4;
  const uint8_t* end = in.data() + total - 1;  // the terminating zero
  if (*end != 0) return false;
  in = in.skip(static_cast<int32_t>(total));
  const bool is_array = target.kind() == json::array_kind;
  if (!is_array && target.kind() != json::dict_kind) target.as_dict();
  while (p < end) {
    const uint8_t type = *p++;
    const uint8_t* name_end = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    if (!name_end) return false;
    const string_ref name(reinterpret_cast<const char*>(p), static_cast<int32_t>(name_end - p));
    p = name_end + 1;
    const int64_t left = end - p;
    json::object v;
    bool stop = false;
    switch (type) {
      case 0x01: {
        if (left < 8) return false;
        const uint64_t bits = u64(p);
        double d;
        std::memcpy(&d, &bits, 8);
        v.set_double(d);
        p += 8;
        break;
      }
      case 0x02: {
        if (left < 4) return false;
        const int64_t l = static_cast<int32_t>(u32(p));
        if (l < 1 || l > left - 4 || p[4 + l - 1] != 0) return false;
        v.set_string(string_ref(reinterpret_cast<const char*>(p + 4), static_cast<int32_t>(l - 1)));
        p += 4 + l;
        break;
      }
      case 0x03:
      case 0x04: {
        bytes_ref rest(p, static_cast<int32_t>(left));
        if (type == 0x03) v.as_dict();
        else v.as_array();
        const bool ok = read_document(rest, v, depth + 1);
        if (!ok) return false;
        p = end - rest.count();
        break;
      }
      case 0x07: {
        if (left < 12) return false;
        string& s = v.as_string();
        for (int i = 0; i < 12; ++i) {
          s.append(convert::upper_digits[p[i] >> 4]);
          s.append(convert::upper_digits[p[i] & 15]);
        }
        p += 12;
        break;
      }
      case 0x08:
        if (left < 1) return false;
        v.set_bool(*p != 0);
        p += 1;
        break;
      case 0x09: {
        if (left < 8) return false;
        v.set_int(static_cast<int64_t>(u64(p)) / 1000);
        p += 8;
        break;
      }
      case 0x0A:
        break;
      case 0x10:
        if (left < 4) return false;
        v.set_int(static_cast<int32_t>(u32(p)));
        p += 4;
        break;
      case 0x12:
        if (left < 8) return false;
        v.set_int(static_cast<int64_t>(u64(p)));
        p += 8;
        break;
      default:
        // A type the model cannot hold: stored as null, and the rest of the
        // document is skipped.
        stop = true;
        break;
    }
    if (is_array)
      target.as_array().append(static_cast<json::object&&>(v));
    else
      target.as_dict().set(name, static_cast<json::object&&>(v));
    if (stop) break;
  }
  return true;
}

}  // namespace

bool encode_dict(kivo::array<uint8_t>& out, const json::object& value) {
  if (value.kind() != json::dict_kind) return false;
  write_document_of(out, value);
  return true;
}

bool decode_dict(bytes_ref bytes, json::object& out) {
  out.reset(json::null_kind);
  out.as_dict();
  return read_document(bytes, out, 1);
}

}  // namespace kivo::bson

namespace kivo::bson {

// The document bytes are zero-filled when their arrays are released.
bool load(string_ref file_name, json::object& out) {
  kivo::array<uint8_t> file;
  if (!file_contents::read(filesystem2::file::path_text(file_name), file)) return false;
  return decode_dict(file.ref(), out);
}

bool save(string_ref file_name, const json::object& value) {
  kivo::array<uint8_t> encoded;
  encode_dict(encoded, value);
  return file_contents::atomic_save(filesystem2::file::path_text(file_name), encoded.ref());
}

}  // namespace kivo::bson

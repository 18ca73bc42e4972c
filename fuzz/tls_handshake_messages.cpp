// fuzz-label: s05
// Every handshake message reader over arbitrary bytes. The first byte picks
// the reader (and the version or transport kind where one matters); a
// record that reads must write back and read again to the same encoding.
#include <cstdint>
#include <cstdlib>

#include "kivo_protocol_tls_handshake.h"

namespace hs = kivo::protocol::tls::handshake;
namespace tls = kivo::protocol::tls;

namespace {

template <class R>
void round_trip(const R& r, R fresh) {
  hs::bytes once, twice;
  r.write(once);
  if (!fresh.read(once)) abort();
  fresh.write(twice);
  if (!(once == twice)) abort();
}

template <class R>
void consuming_round_trip(const R& r, R fresh) {
  hs::bytes once, twice;
  r.write(once);
  hs::byte_view v = once;
  if (!fresh.read(v) || !v.empty()) abort();
  fresh.write(twice);
  if (!(once == twice)) abort();
}

void check_rest(hs::byte_view in, hs::byte_view rest) {
  if (rest.data() < in.data() || rest.data() + rest.count() > in.data() + in.count()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 17) return 0;
  const uint8_t selector = data[0];
  const hs::byte_view in(data + 1, static_cast<int32_t>(size - 1));
  const int32_t kind = (selector & 0x10) ? hs::transport_dtls : hs::transport_tls;
  const tls::protocol_version version = (selector & 0x20) ? tls::tls_1_2 : tls::tls_1_1;
  switch (selector & 0x0F) {
    case 0: {
      hs::client_hello r;
      r.transport_kind = kind;
      if (r.read(in)) {
        hs::client_hello f;
        f.transport_kind = kind;
        round_trip(r, std::move(f));
      }
      break;
    }
    case 1: {
      hs::server_hello r;
      r.transport_kind = kind;
      if (r.read(in)) {
        hs::server_hello f;
        f.transport_kind = kind;
        round_trip(r, std::move(f));
      }
      break;
    }
    case 2: {
      hs::hello_verify_request r;
      (void)r.read(in);
      break;
    }
    case 3: {
      hs::certificate_list r;
      hs::byte_view v = in;
      if (r.read(v)) {
        check_rest(in, v);
        consuming_round_trip(r, hs::certificate_list{});
      }
      break;
    }
    case 4: {
      hs::server_key_exchange r;
      if (r.read_dhe(in, version)) {
        hs::byte_view p = r.params_bytes;
        hs::server_dh_params dh;
        if (!dh.read(p) || !p.empty()) abort();
      }
      break;
    }
    case 5: {
      hs::server_key_exchange r;
      if (r.read_ecdhe(in, version)) consuming_round_trip(r.ecdh, hs::server_ecdh_params{});
      break;
    }
    case 6: {
      hs::certificate_request r;
      r.version = version;
      if (r.read(in)) {
        hs::certificate_request f;
        f.version = version;
        round_trip(r, std::move(f));
      }
      break;
    }
    case 7: {
      hs::digitally_signed r;
      r.version = version;
      hs::byte_view v = in;
      if (r.read(v)) {
        check_rest(in, v);
        hs::digitally_signed f;
        f.version = version;
        consuming_round_trip(r, std::move(f));
      }
      break;
    }
    case 8: {
      hs::hello_extensions r;
      if (r.read(in)) {
        // Unknown extensions of type 0xFFFF are not written back.
        bool has_ffff = false;
        for (const auto& e : r.other_extensions) has_ffff |= e.type == tls::ext_none;
        if (!has_ffff) {
          hs::bytes once;
          r.write(once);
          hs::hello_extensions f;
          if (!f.read(once)) abort();
        }
      }
      break;
    }
    case 9: {
      hs::bytes v;
      (void)hs::client_key_exchange::read_opaque16(in, v);
      (void)hs::client_key_exchange::read_opaque8(in, v);
      uint8_t type;
      hs::byte_view body;
      if (hs::split_message(in, type, body)) check_rest(in, body);
      tls::alert a;
      (void)hs::read_alert(in, a);
      break;
    }
    default: {
      hs::ec_parameters r;
      hs::byte_view v = in;
      if (r.read(v)) {
        check_rest(in, v);
        consuming_round_trip(r, hs::ec_parameters{});
      }
      break;
    }
  }
  return 0;
}

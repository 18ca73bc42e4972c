#include "kivo_dsp_g722.h"

#include <algorithm>
#include <iterator>

namespace kivo::dsp::g722 {

namespace {

// Constant tables of the standard.
constexpr int32_t q6[32] = {0,    35,   72,   110,  150,  190,  233,  276,  323,  370,  422,
                            473,  530,  587,  650,  714,  786,  858,  940,  1023, 1121, 1219,
                            1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919, 0,    0};
constexpr int32_t iln[32] = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                             18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  0};
constexpr int32_t ilp[32] = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                             46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 0};
constexpr int32_t wl[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};
constexpr int32_t rl42[16] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr int32_t ilb[32] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543,
                             2599, 2656, 2714, 2774, 2834, 2896, 2960, 3025, 3091, 3158, 3228,
                             3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};
constexpr int32_t qm4[16] = {0,     -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                             20456, 12896,  8968,   6288,  4240,  2584,  1200,  0};
constexpr int32_t qm5[32] = {-280,  -280,  -23352, -17560, -14120, -11664, -9752, -8184,
                             -6864, -5712, -4696,  -3784,  -2960,  -2208,  -1520, -880,
                             23352, 17560, 14120,  11664,  9752,   8184,   6864,  5712,
                             4696,  3784,  2960,   2208,   1520,   880,    280,   -280};
constexpr int32_t qm6[64] = {
    -136,   -136,   -136,   -136,   -24808, -21904, -19008, -16704, -14984, -13512, -12280,
    -11192, -10232, -9360,  -8576,  -7856,  -7192,  -6576,  -6000,  -5456,  -4944,  -4464,
    -4008,  -3576,  -3168,  -2776,  -2400,  -2032,  -1688,  -1360,  -1040,  -728,   24808,
    21904,  19008,  16704,  14984,  13512,  12280,  11192,  10232,  9360,   8576,   7856,
    7192,   6576,   6000,   5456,   4944,   4464,   4008,   3576,   3168,   2776,   2400,
    2032,   1688,   1360,   1040,   728,    432,    136,    -432,   -136};
constexpr int32_t ihn[3] = {0, 1, 0};
constexpr int32_t ihp[3] = {0, 3, 2};
constexpr int32_t wh[3] = {0, -214, 798};
constexpr int32_t rh2[4] = {2, 1, 2, 1};
constexpr int32_t qm2[4] = {-7408, -1616, 7408, 1616};
// The 24 quadrature-mirror-filter coefficients h(0)..h(23) (symmetric).
constexpr int32_t qmf[24] = {3,    -11, -11,  53,   12,  -156, 32,  362, -210, -805, 951, 3876,
                             3876, 951, -805, -210, 362, 32,   -156, 12, 53,   -11,  -11, 3};

inline int32_t sat16(int32_t v) { return std::clamp(v, int32_t(-32768), int32_t(32767)); }
inline int32_t add(int32_t a, int32_t b) { return sat16(a + b); }
inline int32_t sub(int32_t a, int32_t b) { return sat16(a - b); }
// 16 x 16 product, shifted right by 15 with saturation.
inline int32_t mul15(int32_t a, int32_t b) { return sat16((a * b) >> 15); }
inline int32_t limit14(int32_t v) { return std::clamp(v, int32_t(-16384), int32_t(16383)); }
inline bool negative(int32_t v) { return v < 0; }

// One sub-band's predictor members, so both bands share the adaptation.
struct band {
  int32_t* a;
  int32_t* b;
  int32_t* d;
  int32_t* p;
  int32_t* r;
  int32_t& s;
  int32_t& sp;
  int32_t& sz;
};

band lower(state& st) { return {st.al, st.bl, st.dlt, st.plt, st.rlt, st.sl, st.spl, st.szl}; }
band higher(state& st) { return {st.ah, st.bh, st.dh, st.ph, st.rh, st.sh, st.sph, st.szh}; }

// RECONS, PARREC, UPPOL2, UPPOL1, UPZERO, DELAYA, FILTEP, FILTEZ, PREDIC.
void adapt(band x, int32_t dq) {
  x.d[0] = dq;
  x.r[0] = add(x.s, dq);
  x.p[0] = add(x.sz, dq);

  // UPPOL2
  int32_t wd1 = sat16(x.a[1] * 4);
  int32_t wd2 = negative(x.p[0]) == negative(x.p[1]) ? sat16(-wd1) : wd1;  // negation saturates too
  wd2 >>= 7;
  int32_t wd3 = negative(x.p[0]) == negative(x.p[2]) ? 128 : -128;
  int32_t ap2 = add(add(wd2, wd3), mul15(x.a[2], 32512));
  ap2 = std::clamp(ap2, int32_t(-12288), int32_t(12288));

  // UPPOL1
  wd1 = negative(x.p[0]) == negative(x.p[1]) ? 192 : -192;
  int32_t ap1 = add(wd1, mul15(x.a[1], 32640));
  wd3 = sub(15360, ap2);
  ap1 = std::clamp(ap1, int32_t(-wd3), wd3);

  // UPZERO: sign agreement of the new difference with each stored one.
  int32_t step = dq == 0 ? 0 : 128;
  int32_t bp[7];
  for (int i = 1; i < 7; ++i) {
    int32_t w = negative(x.d[i]) == negative(dq) ? step : -step;
    bp[i] = add(w, mul15(x.b[i], 32640));
  }

  // DELAYA
  for (int i = 6; i > 0; --i) {
    x.d[i] = x.d[i - 1];
    x.b[i] = bp[i];
  }
  for (int i = 2; i > 0; --i) {
    x.r[i] = x.r[i - 1];
    x.p[i] = x.p[i - 1];
  }
  x.a[1] = ap1;
  x.a[2] = ap2;

  // FILTEP
  x.sp = add(mul15(x.a[1], add(x.r[1], x.r[1])), mul15(x.a[2], add(x.r[2], x.r[2])));

  // FILTEZ
  int32_t sz = 0;
  for (int i = 6; i > 0; --i) sz = add(sz, mul15(x.b[i], add(x.d[i], x.d[i])));
  x.sz = sz;

  // PREDIC
  x.s = add(x.sp, x.sz);
}

// LOGSCL and SCALEL from the upper four bits of the lower band code.
void scale_lower(state& st, int32_t code4) {
  int32_t nb = mul15(st.nbl, 32512) + wl[rl42[code4]];
  st.nbl = std::clamp(nb, int32_t(0), int32_t(18432));
  int32_t wd1 = (st.nbl >> 6) & 31;
  int32_t wd2 = 8 - (st.nbl >> 11);
  int32_t wd3 = wd2 < 0 ? ilb[wd1] << -wd2 : ilb[wd1] >> wd2;
  st.detl = wd3 << 2;
}

// LOGSCH and SCALEH.
void scale_higher(state& st, int32_t code2) {
  int32_t nb = mul15(st.nbh, 32512) + wh[rh2[code2]];
  st.nbh = std::clamp(nb, int32_t(0), int32_t(22528));
  int32_t wd1 = (st.nbh >> 6) & 31;
  int32_t wd2 = 10 - (st.nbh >> 11);
  int32_t wd3 = wd2 < 0 ? ilb[wd1] << -wd2 : ilb[wd1] >> wd2;
  st.deth = wd3 << 2;
}

// Every sub-band member back to its starting value; the filter members kept.
void reset_bands(state& s) {
  state fresh;
  fresh.detl = 32;
  fresh.deth = 8;
  fresh.tx_primed = s.tx_primed;
  fresh.rx_primed = s.rx_primed;
  std::copy(std::begin(s.tx_delay), std::end(s.tx_delay), fresh.tx_delay);
  std::copy(std::begin(s.rx_delay), std::end(s.rx_delay), fresh.rx_delay);
  s = fresh;
}

}  // namespace

void reset_decoder(state& s) {
  reset_bands(s);
  s.rx_primed = 0;
}

void reset_encoder(state& s) {
  reset_bands(s);
  s.tx_primed = 0;
}

size_t encode(state& s, const int16_t* samples, size_t count, uint8_t* out) {
  if (count < 2) return 0;
  if (!s.tx_primed) {
    s.tx_primed = 1;
    std::fill(std::begin(s.tx_delay), std::end(s.tx_delay), 0);
  }
  size_t n = count / 2;
  for (size_t k = 0; k < n; ++k) {
    // Transmit QMF: the newest sample sits at tap 0.
    std::copy_backward(s.tx_delay, s.tx_delay + 22, s.tx_delay + 24);
    s.tx_delay[1] = samples[2 * k];
    s.tx_delay[0] = samples[2 * k + 1];
    int32_t even = 0, odd = 0;
    for (int i = 0; i < 24; i += 2) {
      even += s.tx_delay[i] * qmf[i];
      odd += s.tx_delay[i + 1] * qmf[i + 1];
    }
    int32_t xl = limit14((even + odd) >> 14);
    int32_t xh = limit14((even - odd) >> 14);

    // Lower band: SUBTRA, QUANTL.
    int32_t el = sub(xl, s.sl);
    int32_t wd = el >= 0 ? el : sub(0, add(el, 1));
    int i = 1;
    for (; i < 30; ++i) {
      if (wd < ((q6[i] * s.detl) >> 12)) break;
    }
    int32_t ilow = el < 0 ? iln[i] : ilp[i];
    // INVQAL
    int32_t ril = ilow >> 2;
    int32_t dlow = mul15(s.detl, qm4[ril]);
    scale_lower(s, ril);
    adapt(lower(s), dlow);

    // Higher band: SUBTRA, QUANTH, INVQAH.
    int32_t eh = sub(xh, s.sh);
    wd = eh >= 0 ? eh : sub(0, add(eh, 1));
    int32_t mih = wd >= ((564 * s.deth) >> 12) ? 2 : 1;
    int32_t ihigh = eh < 0 ? ihn[mih] : ihp[mih];
    int32_t dhigh = mul15(s.deth, qm2[ihigh]);
    scale_higher(s, ihigh);
    adapt(higher(s), dhigh);

    out[k] = uint8_t((ihigh << 6) | ilow);
  }
  return n;
}

size_t decode(state& s, const uint8_t* bytes, size_t count, int16_t* out, int mode) {
  if (count == 0) return 0;
  if (mode == 0) mode = 1;
  if (mode != 1 && mode != 2) mode = 3;
  if (!s.rx_primed) {
    s.rx_primed = 1;
    std::fill(std::begin(s.rx_delay), std::end(s.rx_delay), 0);
  }
  for (size_t k = 0; k < count; ++k) {
    int32_t ilow = bytes[k] & 0x3F;
    int32_t ihigh = bytes[k] >> 6;

    // Lower band: INVQBL by mode, RECONS, LIMIT.
    int32_t q = mode == 1 ? qm6[ilow] : mode == 2 ? qm5[ilow >> 1] : qm4[ilow >> 2];
    int32_t rl = limit14(add(s.sl, mul15(s.detl, q)));
    // Adaptation always from the upper four bits.
    int32_t ril = ilow >> 2;
    int32_t dlow = mul15(s.detl, qm4[ril]);
    scale_lower(s, ril);
    adapt(lower(s), dlow);

    // Higher band.
    int32_t dhigh = mul15(s.deth, qm2[ihigh]);
    scale_higher(s, ihigh);
    adapt(higher(s), dhigh);
    int32_t rh = limit14(s.rh[0]);

    // Receive QMF.
    std::copy_backward(s.rx_delay, s.rx_delay + 22, s.rx_delay + 24);
    s.rx_delay[1] = add(rl, rh);
    s.rx_delay[0] = sub(rl, rh);
    int32_t x1 = 0, x2 = 0;
    for (int i = 0; i < 24; i += 2) {
      x1 += s.rx_delay[i] * qmf[i];
      x2 += s.rx_delay[i + 1] * qmf[i + 1];
    }
    out[2 * k] = int16_t(sat16(x1 >> 11));
    out[2 * k + 1] = int16_t(sat16(x2 >> 11));
  }
  return 2 * count;
}

}  // namespace kivo::dsp::g722

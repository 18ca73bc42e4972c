#pragma once
// The G.722 wideband speech codec: sub-band ADPCM over 16 kHz 16-bit linear
// samples, 64 kbit/s out, decoded at 64, 56 or 48 kbit/s. 16-bit fixed point
// with the saturating arithmetic of the standard's reference, so the coded
// bytes are those of any conforming encoder fed the same samples.

#include <cstddef>
#include <cstdint>

namespace kivo::dsp::g722 {

// One record serves an encoder or a decoder for its whole life. Every member
// holds a 16-bit quantity (the flags 0 or 1); the names are the standard's.
struct state {
  int32_t al[3] = {};    // lower band pole-predictor coefficients (1 and 2 in use)
  int32_t bl[7] = {};    // lower band zero-predictor coefficients (1 to 6 in use)
  int32_t detl = 0;      // lower band quantizer scale factor
  int32_t dlt[7] = {};   // lower band quantized difference, newest first
  int32_t nbl = 0;       // lower band logarithmic scale factor
  int32_t plt[3] = {};   // lower band partial reconstructed signal, newest first
  int32_t rlt[3] = {};   // lower band reconstructed signal, newest first
  int32_t ah[3] = {};    // higher band pole-predictor coefficients
  int32_t bh[7] = {};    // higher band zero-predictor coefficients
  int32_t deth = 0;      // higher band quantizer scale factor
  int32_t dh[7] = {};    // higher band quantized difference
  int32_t ph[3] = {};    // higher band partial reconstructed signal
  int32_t rh[3] = {};    // higher band reconstructed signal
  int32_t sl = 0;        // lower band signal estimate
  int32_t spl = 0;       // lower band pole-section output
  int32_t szl = 0;       // lower band zero-section output
  int32_t nbh = 0;       // higher band logarithmic scale factor
  int32_t sh = 0;        // higher band signal estimate
  int32_t sph = 0;       // higher band pole-section output
  int32_t szh = 0;       // higher band zero-section output
  int32_t tx_primed = 0;     // the encoder's filter delay line has been cleared
  int32_t tx_delay[24] = {}; // encoder's filter delay line, newest first
  int32_t rx_primed = 0;     // the decoder's filter delay line has been cleared
  int32_t rx_delay[24] = {}; // decoder's filter delay line (difference, sum), newest first
};

// Prepare a state for decoding (sub-band members to their starting values,
// the receive filter to be cleared on first use).
void reset_decoder(state& s);
// Prepare a state for encoding.
void reset_encoder(state& s);

// Encodes pairs of 16 kHz samples (earlier first) at 64 kbit/s, one byte per
// pair: bits 7-6 the higher band code, bits 5-0 the lower band code. An odd
// last sample is ignored. `out` must hold count / 2 bytes. Returns the bytes
// written.
size_t encode(state& s, const int16_t* samples, size_t count, uint8_t* out);

// Decodes bytes into two 16 kHz samples each. Mode 1 uses all six lower band
// bits (64 kbit/s), mode 2 ignores the lowest (56 kbit/s), mode 3 the two
// lowest (48 kbit/s); 0 acts as 1 and any other value as 3. `out` must hold
// 2 * count samples. Returns the samples written.
size_t decode(state& s, const uint8_t* bytes, size_t count, int16_t* out, int mode);

}  // namespace kivo::dsp::g722

#pragma once
// The echo cancellers of the webrtc library, behind a C interface.
//
// This module is linked together with the library's static archive into one
// relocatable object whose only global symbols are the functions below, so
// the library's own webrtc:: symbols stay private to it and never meet those
// of the audio-processing library the noise suppressor uses.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- AEC3: the library's echo controller over its audio buffers.
typedef struct trellum_aec3 trellum_aec3;

// An engine without an echo controller; trellum_aec3_reset builds one.
trellum_aec3* trellum_aec3_create(void);
void trellum_aec3_destroy(trellum_aec3* engine);
// New render and capture buffers at the rate and channel count, then a new
// echo controller from the default configuration with the linear-filter
// output switched off. Returns 0 when the factory gave no controller (the
// previous controller is kept), 1 otherwise.
int trellum_aec3_reset(trellum_aec3* engine, int32_t sample_rate, int32_t channels);
int trellum_aec3_has_controller(const trellum_aec3* engine);
// One 10 ms render block (interleaved 16-bit): copied into the render
// buffer, split into bands above 16000 Hz, analysed, merged back.
void trellum_aec3_analyze_render(trellum_aec3* engine, const int16_t* block);
// One 10 ms capture block through analysis and processing into out.
void trellum_aec3_process_capture(trellum_aec3* engine, const int16_t* block, int16_t* out, int32_t delay_ms);
// How many band splits the engine made so far (render and capture).
int64_t trellum_aec3_split_count(const trellum_aec3* engine);

// ---- AECM: the library's mobile echo control, call for call.
void* trellum_aecm_create(void);
void trellum_aecm_free(void* instance);
int32_t trellum_aecm_init(void* instance, int32_t sample_rate);
int32_t trellum_aecm_set_config(void* instance, int16_t comfort_noise, int16_t echo_mode);
int32_t trellum_aecm_buffer_farend(void* instance, const int16_t* farend, size_t count);
int32_t trellum_aecm_process(void* instance, const int16_t* noisy, const int16_t* clean, int16_t* out, size_t count,
                             int16_t delay_ms);

#ifdef __cplusplus
}
#endif

#pragma once
#include "core/decoder.h"
#include "core/encoder.h"
#include "core/mixer.h"
#include "core/arender.h"
extern "C" {
void kavo_decoder_abort(kavo_decoder *d);
int kavo_decoder_set_open_timeout(kavo_decoder *d, int ms);
int kavo_decoder_get_error(kavo_decoder *d, char *text, int size);
void kavo_encoder_abort(kavo_encoder *e);
int kavo_encoder_finish(kavo_encoder *e);
int kavo_encoder_get_error(kavo_encoder *e, char *text, int size);
int kavo_encoder_remove_output(kavo_encoder *e);
int kavo_encoder_set_io_timeout(kavo_encoder *e, int ms);
int kavo_encoder_set_open_timeout(kavo_encoder *e, int ms);
int kavo_decoder_set_seek_exact(kavo_decoder *d, int exact);
int kavo_amixer_set_gain(kavo_amixer *m, const char *name, double gain);
int kavo_amixer_set_fade(kavo_amixer *m, const char *name, double fade_in_s, double fade_out_s);
int kavo_amixer_set_volume(kavo_amixer *m, double volume);
int kavo_render_dropped_pictures(kavo_render *r);
}

#include "core/zz_standins.hh"
#include "velto/velto/internal.h"
#include "velto/velto/format.h"
extern "C" {
void kavo_decoder_abort(kavo_decoder *d) { if (d && d->context && d->context->internal) velto_format_abort(d->context->internal->format); }
int kavo_decoder_set_open_timeout(kavo_decoder *, int) { return 0; }
int kavo_decoder_get_error(kavo_decoder *, char *text, int size) { if (size > 0) text[0] = 0; return 0; }
void kavo_encoder_abort(kavo_encoder *e) { if (e && e->ctx && e->ctx->internal) velto_format_abort(e->ctx->internal->format); }
int kavo_encoder_finish(kavo_encoder *) { return 0; }
int kavo_encoder_get_error(kavo_encoder *, char *text, int size) { if (size > 0) text[0] = 0; return 0; }
int kavo_encoder_remove_output(kavo_encoder *) { return 0; }
int kavo_encoder_set_io_timeout(kavo_encoder *, int) { return 0; }
int kavo_encoder_set_open_timeout(kavo_encoder *, int) { return 0; }
int kavo_decoder_set_seek_exact(kavo_decoder *, int) { return 0; }
int kavo_amixer_set_gain(kavo_amixer *, const char *, double) { return 0; }
int kavo_amixer_set_fade(kavo_amixer *, const char *, double, double) { return 0; }
int kavo_amixer_set_volume(kavo_amixer *, double) { return 0; }
int kavo_render_dropped_pictures(kavo_render *) { return 0; }
}

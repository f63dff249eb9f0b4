/*
 * Carries an abort request from a decoder down to the format object held inside its context.
 */
#include "core/zz_standins.hh"
#include "velto/velto/internal.h"
#include "velto/velto/format.h"
extern "C" {
// Does nothing while the decoder has no context or internal state yet.
void kavo_decoder_abort(kavo_decoder *d) { if (d && d->context && d->context->internal) velto_format_abort(d->context->internal->format); }
int kavo_decoder_set_open_timeout(kavo_decoder *, int) { return 0; }
int kavo_decoder_get_error(kavo_decoder *, char *text, int size) { if (size > 0) text[0] = 0; return 0; }
int kavo_decoder_set_seek_exact(kavo_decoder *, int) { return 0; }
}

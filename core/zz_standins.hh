/*
 * Declares decoder control calls with C linkage; the unguarded extern block means only C++ sources
 * can include it.
 */
#pragma once
#include "core/decoder.h"
#include "core/encoder.h"
#include "core/mixer.h"
#include "core/arender.h"
extern "C" {
void kavo_decoder_abort(kavo_decoder *d);
int kavo_decoder_set_open_timeout(kavo_decoder *d, int ms);
int kavo_decoder_get_error(kavo_decoder *d, char *text, int size);
int kavo_decoder_set_seek_exact(kavo_decoder *d, int exact);
}

/* What a player does with one source, for the fuzz target and the replay of
 * the inputs it found: open the bytes through a media context, query
 * duration, parameters and metadata, read and decode up to a cap of
 * packets with a seek half way, close. */
#ifndef KAVO_TEST_FUZZ_INPUT_H
#define KAVO_TEST_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavo_test {

// Packets read from one input at most.
constexpr int kFuzzPacketCap = 400;

// Plays the bytes as a source; returns the open's result.
int play_bytes(const uint8_t *data, size_t size);
// Plays a file as a source; returns the open's result.
int play_path(const std::string &path);

} // namespace kavo_test

#endif

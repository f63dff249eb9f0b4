/* Test media with damaged parts, made from a fixture. */
#ifndef KAVO_TEST_BROKEN_MEDIA_H
#define KAVO_TEST_BROKEN_MEDIA_H

#include <cstddef>
#include <string>

namespace kavo_test {

// A copy of `src` whose audio packets `first` to `first + n - 1` have their
// payload overwritten with 0xff, so that they fail to decode.
std::string with_broken_audio(const std::string &src, size_t first, size_t n);

} // namespace kavo_test

#endif

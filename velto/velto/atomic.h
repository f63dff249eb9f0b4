/*
 * Fields of the public records that threads share, declared once for C and
 * C++. In C++ such a field is a std::atomic of its type, and every access
 * by the library is an atomic one; C sees the plain type, with the same
 * size and alignment.
 *
 * VELTO_ATOMIC declares a field (or a global) of 32 bits or of a pointer;
 * VELTO_ATOMIC64 one of 64 bits (int64_t, double), which it aligns to 8
 * bytes in both languages: on 32-bit x86 such a type is only 4-aligned in
 * a C struct, while its atomic operations need 8, and std::atomic asks for
 * 8. On 64-bit targets both are aligned so already: the layout is that of
 * the plain fields. VELTO_ATOMIC64 must begin the declaration.
 *
 * Include this header outside any extern "C" block.
 */
#ifndef VELTO_ATOMIC_H
#define VELTO_ATOMIC_H

#ifdef __cplusplus

#include <atomic>

#define VELTO_ATOMIC(type) std::atomic<type>
#define VELTO_ALIGN8 alignas(8)

/* For the modules' compile-time checks: a shared field of `type` is as
 * large as the plain type, needs no more alignment than its size (what
 * C gets from the macros) and never takes a lock. */
template <typename T>
inline constexpr bool velto_atomic_fits = sizeof(std::atomic<T>) == sizeof(T) &&
                                          alignof(std::atomic<T>) <= sizeof(T) &&
                                          std::atomic<T>::is_always_lock_free;

#else

#define VELTO_ATOMIC(type) type
#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VELTO_ALIGN8 _Alignas(8)
#else
#define VELTO_ALIGN8 __attribute__((aligned(8)))
#endif

#endif

#define VELTO_ATOMIC64(type) VELTO_ALIGN8 VELTO_ATOMIC(type)

#endif

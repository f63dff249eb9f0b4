/*
 * The fields of the public records that threads share, checked at compile
 * time. Every one lies at an offset that is a multiple of its size, so
 * that its atomic operations are never split or locked; in C++ each one
 * declared with VELTO_ATOMIC is that std::atomic, as large as the plain
 * type C sees and needing no more alignment than C gives the field, and
 * each one used through std::atomic_ref is the plain type that
 * atomic_ref may wrap.
 *
 * The source is C11 as well as C++20. The build compiles it for the native
 * target in both languages; the test shared_fields_32bit compiles it in
 * both for 32-bit x86 (-m32), where int64_t and double are only 4-aligned
 * in a struct unless their declaration aligns them.
 */
#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "core/arender.h"
#include "core/core.h"
#include "core/decoder.h"
#include "core/encoder.h"
#include "core/kavo.h"
#include "core/mixer.h"
#include "core/queue.h"
#include "velto/velto/atomic.h"
#include "velto/velto/decoder.h"
#include "velto/velto/format.h"
#include "velto/velto/velto.h"

#define WHERE(record, field) #record "." #field

/* A field of `type` at an offset that is a multiple of its size. */
#define CHECK_PLACE(record, field, type)                                                  \
    static_assert(sizeof(((record *)0)->field) == sizeof(type),                          \
                  WHERE(record, field) " is not as large as " #type);                    \
    static_assert(offsetof(record, field) % sizeof(type) == 0,                           \
                  WHERE(record, field) " is not aligned to its size")

#ifdef __cplusplus

#include <atomic>
#include <type_traits>

/* A field declared VELTO_ATOMIC(type) or VELTO_ATOMIC64(type). */
#define CHECK_ATOMIC(record, field, type)                                                 \
    CHECK_PLACE(record, field, type);                                                    \
    static_assert(std::is_same_v<decltype(record::field), std::atomic<type>>,            \
                  WHERE(record, field) " is not a std::atomic<" #type ">");              \
    static_assert(velto_atomic_fits<type>, "std::atomic<" #type "> does not fit the field")

/* A plain field that the library accesses through std::atomic_ref. */
#define CHECK_ATOMIC_REF(record, field, type)                                             \
    CHECK_PLACE(record, field, type);                                                    \
    static_assert(std::is_same_v<decltype(record::field), type>,                         \
                  WHERE(record, field) " is not a plain " #type);                        \
    static_assert(std::atomic_ref<type>::required_alignment <= alignof(type) &&          \
                      std::atomic_ref<type>::is_always_lock_free,                        \
                  "std::atomic_ref<" #type "> does not fit the field")

static_assert(std::is_same_v<decltype(KAVO_JVM), std::atomic<JavaVM *>>,
              "KAVO_JVM is not a std::atomic<JavaVM *>");
static_assert(velto_atomic_fits<JavaVM *>, "std::atomic<JavaVM *> does not fit KAVO_JVM");

#else

#define CHECK_ATOMIC(record, field, type) CHECK_PLACE(record, field, type)
#define CHECK_ATOMIC_REF(record, field, type) CHECK_PLACE(record, field, type)

#endif

CHECK_ATOMIC(kavo_data, count, int32_t);
CHECK_ATOMIC(kavo_data, bytes, int64_t);

CHECK_ATOMIC(kavo_decoder, pkt_queue, struct kavo_data *);
CHECK_ATOMIC(kavo_decoder, mode, int32_t);
CHECK_ATOMIC(kavo_decoder, status, int32_t);
CHECK_ATOMIC(kavo_decoder, running, int32_t);
CHECK_ATOMIC(kavo_decoder, seek_serial, int32_t);
CHECK_ATOMIC(kavo_decoder, seek_waiting, int32_t);

CHECK_ATOMIC(kavo_core, mix_call, kavo_mix_call);
CHECK_ATOMIC(kavo_core, status, int32_t);
CHECK_ATOMIC(kavo_core, running, int32_t);
CHECK_ATOMIC(kavo_core, jni, kavo_jni *);

CHECK_ATOMIC(kavo_render, lock, pthread_mutex_t *);

CHECK_ATOMIC(velto_decoder, last_pts, double);

CHECK_ATOMIC(velto_format, state, int32_t);
CHECK_ATOMIC(velto_format, abort_request, int32_t);
CHECK_ATOMIC(velto_format, interrupt_at, int64_t);

CHECK_ATOMIC(kavo_amixer, source_count, int32_t);
CHECK_ATOMIC(kavo_encoder, aborted, int32_t);
CHECK_ATOMIC(velto_context, busy, int32_t);
CHECK_ATOMIC(velto_context, closing, int32_t);

/* The mixer's records keep the layout hosts are built against, field by
 * field: a host that writes `call` and `user` directly must not write into
 * the source table. Offsets for 64-bit targets, 32-bit x86 (doubles
 * 4-aligned in a struct) and 32-bit ARM (doubles 8-aligned). */
#define CHECK_AT(record, field, offset)                                                   \
    static_assert(offsetof(record, field) == (offset), WHERE(record, field) " has moved")

#if UINTPTR_MAX == 0xffffffffffffffffu
#define MIX_LAYOUT(p64, x86, arm) (p64)
#elif defined(__i386__)
#define MIX_LAYOUT(p64, x86, arm) (x86)
#else
#define MIX_LAYOUT(p64, x86, arm) (arm)
#endif

CHECK_AT(kavo_amixer_source, name, 0);
CHECK_AT(kavo_amixer_source, start, MIX_LAYOUT(8, 4, 8));
CHECK_AT(kavo_amixer_source, length, MIX_LAYOUT(16, 12, 16));
CHECK_AT(kavo_amixer_source, position, MIX_LAYOUT(24, 20, 24));
CHECK_AT(kavo_amixer_source, buf, MIX_LAYOUT(32, 28, 32));
CHECK_AT(kavo_amixer_source, ended, MIX_LAYOUT(40, 32, 36));
static_assert(sizeof(kavo_amixer_source) == MIX_LAYOUT(48, 36, 40),
              "kavo_amixer_source has changed its size");

CHECK_AT(kavo_amixer, sources, 0);
CHECK_AT(kavo_amixer, selected, MIX_LAYOUT(4800, 3600, 4000));
CHECK_AT(kavo_amixer, selected_count, MIX_LAYOUT(5200, 4000, 4400));
CHECK_AT(kavo_amixer, call, MIX_LAYOUT(5208, 4004, 4404));
CHECK_AT(kavo_amixer, channels, MIX_LAYOUT(5216, 4008, 4408));
CHECK_AT(kavo_amixer, sample_rate, MIX_LAYOUT(5220, 4012, 4412));
CHECK_AT(kavo_amixer, source_count, MIX_LAYOUT(5224, 4016, 4416));
CHECK_AT(kavo_amixer, sample_fmt, MIX_LAYOUT(5228, 4020, 4420));
CHECK_AT(kavo_amixer, clock, MIX_LAYOUT(5232, 4024, 4424));
CHECK_AT(kavo_amixer, user, MIX_LAYOUT(5240, 4032, 4432));
CHECK_AT(kavo_amixer, opened, MIX_LAYOUT(5248, 4036, 4436));
static_assert(sizeof(kavo_amixer) == MIX_LAYOUT(5256, 4040, 4440), "kavo_amixer has changed its size");

/*
 * Marks a function whose sample loops are built twice on x86-64 Linux:
 * for the target's baseline and for AVX2, the one to run chosen when the
 * library loads. Both do the same IEEE operations in the same order for
 * each sample (nothing is fused into a multiply-add), so they give the same
 * results; only the width of the vectors differs. Elsewhere it is empty,
 * and in the sanitizer builds, whose runtime is not up yet when the
 * loader picks a version.
 */
#ifndef KAVO_MIX_WIDE_H
#define KAVO_MIX_WIDE_H

#if defined(__x86_64__) && defined(__linux__) && !defined(__ANDROID__) && defined(__GNUC__) && \
    !defined(__clang__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define KAVO_WIDE_LOOPS __attribute__((target_clones("avx2", "default")))
#else
#define KAVO_WIDE_LOOPS
#endif

#endif

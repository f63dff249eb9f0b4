#!/usr/bin/env bash
# Lays out an Android library archive (AAR) of the engine and checks it:
#
#     kavo-aar/
#       AndroidManifest.xml          package com.brumek.kavo, no activity
#       classes.jar                  the Java binding (com.brumek.kavo)
#       jni/arm64-v8a/libkavo.so     the aarch64 build
#       jni/armeabi-v7a/libkavo.so   the armhf build
#     kavo-aar.aar                   the same, zipped
#
#     bash scripts/aar.sh [HOST_BUILD [ARM64_BUILD [ARMV7_BUILD [OUT]]]]
#
# Defaults: build (for kavo.jar), build-aarch64, build-armhf (as
# scripts/cross.sh leaves them), kavo-aar. Each library is checked for its
# machine, its JNI entry point and its exports; the jar for the classes an
# app calls; the manifest for being well-formed XML.
#
# The libraries built here link Debian's glibc and FFmpeg, so this AAR
# checks the shape only: for an app, build libkavo.so per ABI with the
# NDK's toolchain file and an FFmpeg of that ABI (README, "Building for
# Android") and put those into the same layout, with FFmpeg's own
# libraries beside libkavo.so.
set -euo pipefail
cd "$(dirname "$0")/.."

host=${1:-build}
arm64=${2:-build-aarch64}
armv7=${3:-build-armhf}
out=${4:-kavo-aar}

fail() { echo "aar: $*" >&2; exit 1; }

[ -f "$host/java/kavo.jar" ] || fail "no $host/java/kavo.jar (build the host first: cmake --build $host)"
declare -A lib=([arm64-v8a]="$arm64/libkavo.so" [armeabi-v7a]="$armv7/libkavo.so")
declare -A machine=([arm64-v8a]="AArch64" [armeabi-v7a]="ARM")
for abi in arm64-v8a armeabi-v7a; do
  [ -f "${lib[$abi]}" ] || fail "no ${lib[$abi]} (bash scripts/cross.sh makes it)"
done

rm -rf "$out" "$out.aar"
mkdir -p "$out"
cp "$host/java/kavo.jar" "$out/classes.jar"
for abi in arm64-v8a armeabi-v7a; do
  mkdir -p "$out/jni/$abi"
  cp "${lib[$abi]}" "$out/jni/$abi/libkavo.so"
done
cat > "$out/AndroidManifest.xml" <<'XML'
<?xml version="1.0" encoding="utf-8"?>
<manifest xmlns:android="http://schemas.android.com/apk/res/android"
    package="com.brumek.kavo">
    <uses-sdk android:minSdkVersion="24" />
</manifest>
XML

# Checks.
for abi in arm64-v8a armeabi-v7a; do
  so="$out/jni/$abi/libkavo.so"
  readelf -h "$so" | grep -q "Machine:.*${machine[$abi]}" || fail "$so is not for ${machine[$abi]}"
  syms=$(readelf --dyn-syms -W "$so")
  for name in JNI_OnLoad Java_com_brumek_kavo_Core_createMix kavo_alloc kavo_set_source_fd; do
    grep -qE " $name\$" <<<"$syms" || fail "$so does not export $name"
  done
  if grep -qE ' _Z' <<<"$(grep -E 'GLOBAL +DEFAULT +[0-9]+ ' <<<"$syms")"; then
    fail "$so exports C++ names"
  fi
done
classes=$(jar tf "$out/classes.jar")
for c in Core Render VideoRender KavoPlayer KavoExport; do
  grep -qx "com/brumek/kavo/$c.class" <<<"$classes" || fail "classes.jar lacks com.brumek.kavo.$c"
done
if command -v xmllint >/dev/null; then
  xmllint --noout "$out/AndroidManifest.xml" || fail "the manifest is not well-formed"
fi

(cd "$out" && jar --create --no-manifest --file "../$out.aar" AndroidManifest.xml classes.jar jni)
listing=$(jar tf "$out.aar")
for entry in AndroidManifest.xml classes.jar jni/arm64-v8a/libkavo.so jni/armeabi-v7a/libkavo.so; do
  grep -qx "$entry" <<<"$listing" || fail "$out.aar lacks $entry"
done
echo "aar: $out.aar and $out/ laid out and checked"

#!/usr/bin/env bash
# The main job: installs what is missing, builds the library, the Java
# binding and the demo host, then plays and saves a clip with the host.
# Without arguments it uses the bundled sample and a generated music track;
# arguments go to the host (bash scripts/demo.sh --help lists them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

bash "$root/scripts/setup.sh"

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
# A build tree of its own, without the test suite.
build="$root/build-demo"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVO_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target kavo kavodemo kavo_java kavo_demo >/dev/null

exec java -Djava.library.path="$build" \
    -Dkavo.sample="$root/java/demo/media/sample.mp4" \
    -cp "$build/java/kavo.jar:$build/java/kavo-demo.jar" \
    com.brumek.kavo.demo.KavoDemo "$@"

#!/usr/bin/env bash
# Builds a release the way Debian builds its packages and makes the Debian package of it:
#   scripts/package.sh OUT_DIR      -> OUT_DIR/vevarari_<version>_<arch>.deb
# The build (build/package, apart from the test builds) uses dpkg-buildflags' flags with all
# hardening features, a Release configuration without tests and benchmarks, and the install
# prefix /usr; CPack's DEB generator packs it. Install it with
#   sudo apt install ./OUT_DIR/vevarari_*.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: scripts/package.sh OUT_DIR}
cd "$root"
scripts/install-deps.sh

build=$root/build/package
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DVEVARARI_BUILD_TESTS=OFF -DVEVARARI_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" --parallel "${JOBS:-$(nproc)}"

rm -f "$build"/vevarari_*.deb
(cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || {
    cat "$build/cpack.log" >&2
    exit 1
}
debs=("$build"/vevarari_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "package: cpack made no single .deb" >&2; exit 1; }
mkdir -p "$out"
cp "${debs[0]}" "$out/"
echo "package: $(cd "$out" && pwd)/$(basename "${debs[0]}")"

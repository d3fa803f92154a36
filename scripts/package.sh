#!/usr/bin/env bash
# Builds the Debian package of the flasher, with the command-line flasher and the
# simulator beside it: build-package/orvanta-flasher_<version>_amd64.deb.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
    echo "package.sh: $*" >&2
    exit 1
}

scripts/deps.sh --package || fail "the build tools are missing and could not be installed"
missing=()
for tool in cmake ninja c++ cpack dpkg-deb dpkg-shlibdeps gzip; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
[ ${#missing[@]} -eq 0 ] || fail "missing build tools: ${missing[*]} (apt-get install build-essential cmake ninja-build dpkg-dev)"

version=$(sed -n 's/^project(OrvantaFlasher VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
changelog_version=$(sed -n '1s/^orvanta-flasher (\([^)]*\)).*/\1/p' packaging/changelog)
[ "$changelog_version" = "$version" ] ||
    fail "version $version has no entry in packaging/changelog (newest: $changelog_version); add one, and a release in packaging/ru.orvanta.Flasher.metainfo.xml"
grep -q "<release version=\"$version\"" packaging/ru.orvanta.Flasher.metainfo.xml ||
    fail "version $version has no release in packaging/ru.orvanta.Flasher.metainfo.xml"

# Debian's hardening flags, as its own packages are built with.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
cmake --build build-package
rm -f build-package/*.deb
(cd build-package && cpack -G DEB)
deb=(build-package/orvanta-flasher_"$version"_*.deb)
[ -f "${deb[0]}" ] || fail "cpack made no package"
echo "package.sh: built ${deb[0]}"

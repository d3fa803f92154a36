#!/usr/bin/env bash
# scripts/package.sh on a machine without the build tools: a PATH with only the
# shell's basics. It must stop at once with a message that says what is missing.
#   package_test.sh PACKAGE_SCRIPT
set -uo pipefail
package=$1

bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
for tool in bash env dirname sed grep id dpkg-query; do
    ln -s "$(command -v "$tool")" "$bin/$tool"
done

PATH=$bin "$package" >/dev/null 2>"$bin/err"
status=$?
cat "$bin/err"
if [ "$status" -ne 1 ]; then
    echo "FAIL: package.sh ended with $status, not 1"
    exit 1
fi
# Where the packages are installed, the tools are just not on the PATH; elsewhere
# installing them fails, as apt-get is not on it either.
if ! grep -Eq "^package.sh: (missing build tools: cmake ninja c\+\+ cpack|the build tools are missing and could not be installed)" "$bin/err"; then
    echo "FAIL: package.sh did not say which tools are missing"
    exit 1
fi
echo "1 passed, 0 failed"

#!/usr/bin/env bash
# The Windows headers of win32/include compile a service's source as C11 and as C++11 to
# C++20, with gcc and clang, warnings as errors; UNICODE stops the build with one #error.
#   windows_headers_check.sh INCLUDE_DIR SOURCE
set -euo pipefail
if [[ ${1:-} == -h || ${1:-} == --help || $# -ne 2 ]]; then
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
    [[ ${1:-} == -h || ${1:-} == --help ]] && exit 0 || exit 2
fi
include=$1 source=$2
flags=(-Wall -Wextra -Werror -pedantic -Wno-unknown-pragmas -fsyntax-only -I "$include")
n=0
for compiler in "gcc -x c -std=c11" "clang -x c -std=c11" "g++ -x c++ -std=c++11" \
    "g++ -x c++ -std=c++14" "g++ -x c++ -std=c++17" "g++ -x c++ -std=c++20" \
    "clang++ -x c++ -std=c++11" "clang++ -x c++ -std=c++20"; do
    read -ra command <<<"$compiler"
    command -v "${command[0]}" >/dev/null || { echo "skip - ${command[0]} is not installed"; continue; }
    "${command[@]}" "${flags[@]}" "$source"
    n=$((n + 1))
    echo "ok $n - $compiler"
done
for define in UNICODE _UNICODE; do
    if output=$(gcc -x c -std=c11 "${flags[@]}" -D"$define" "$source" 2>&1); then
        echo "FAILED: -D$define compiled" >&2
        exit 1
    fi
    errors=$(grep -c 'error:' <<<"$output")
    if [[ $errors != 1 ]] || ! grep -q 'wide (UNICODE) builds are not supported yet' <<<"$output"; then
        echo "FAILED: -D$define gave $errors errors:" >&2
        echo "$output" >&2
        exit 1
    fi
    n=$((n + 1))
    echo "ok $n - -D$define stops the build with one #error"
done

#!/usr/bin/env bash
# Checks the library search paths (RPATH/RUNPATH) of every ELF program and shared library
# under the given directories: no entry may make the loader search the current directory
# (an empty entry, ".", or any relative path), so that a library planted in a working
# directory never runs inside one of our programs; and an absolute entry names its
# directory plainly (no "//", "." or ".." parts).
#   elf_search_paths.sh [--relocatable] DIR...
#   --relocatable   also require every entry to start with $ORIGIN (an installed tree that
#                   can be moved names no absolute directory)
set -euo pipefail

relocatable=0
dirs=()
for arg in "$@"; do
    case "$arg" in
        -h | --help)
            sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
            exit 0
            ;;
        --relocatable) relocatable=1 ;;
        *) dirs+=("$arg") ;;
    esac
done
if ((${#dirs[@]} == 0)); then
    echo "elf_search_paths.sh: no directory given (try --help)" >&2
    exit 2
fi

checked=0
bad=0
while IFS= read -r -d '' file; do
    # ELF files only: the magic number, then only those with a dynamic section.
    [[ $(head -c 4 "$file" | od -An -c | tr -d ' ') == '177ELF' ]] || continue
    dynamic=$(readelf -d "$file" 2>/dev/null) || continue
    [[ -n $dynamic ]] || continue
    checked=$((checked + 1))
    while IFS= read -r paths; do
        # Split on ':' keeping empty fields (a trailing ':' is an empty entry too).
        IFS=: read -r -a entries <<<"$paths:"
        if [[ -z $paths ]]; then
            entries=("")
        fi
        for entry in "${entries[@]}"; do
            reason=
            case "$entry" in
                '') reason="an empty entry (the current directory)" ;;
                '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
                ?*/ | *//* | */./* | */../* | */. | */..)
                    reason="an entry '$entry' that is not a normalised path" ;;
                /*) ((relocatable == 0)) || reason="an absolute entry '$entry' (not relocatable)" ;;
                *) reason="a relative entry '$entry' (read from the current directory)" ;;
            esac
            if [[ -n $reason ]]; then
                echo "$file: search path [$paths] has $reason" >&2
                bad=$((bad + 1))
            fi
        done
    done < <(printf '%s\n' "$dynamic" | sed -n 's/.*Library r\(un\)\{0,1\}path: \[\(.*\)\]$/\2/p')
done < <(find "${dirs[@]}" -type f -size +1k -print0)

if ((checked == 0)); then
    echo "elf_search_paths.sh: no ELF program or library found under ${dirs[*]}" >&2
    exit 1
fi
if ((bad > 0)); then
    echo "elf_search_paths.sh: $bad unsafe search path entries in $checked ELF files" >&2
    exit 1
fi
echo "elf_search_paths.sh: $checked ELF files, no search path reaches the current directory"

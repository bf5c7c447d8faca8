#!/bin/sh
# The library order as a test: no file of a library includes a header of a library above it,
# and no library needs a symbol that only a library above it defines (the linker does not tell:
# it takes what it needs from any archive on the line). The program's entry, shell/zenta.cpp,
# is the one file that sees every layer.
# usage: layer_check.sh <source dir> <build dir> <layer>...    (lowest layer first)
#        layer_check.sh --self-test    (the check must refuse a tree made to break both rules)
set -eu

rank() {
    i=0
    for l in $layers; do
        [ "$l" = "$1" ] && { echo $i; return; }
        i=$((i + 1))
    done
    echo -1
}

check_includes() {
    for l in $layers; do
        r=$(rank "$l")
        for f in "$src/$l"/*.cpp "$src/$l"/*.h; do
            [ -f "$f" ] || continue
            [ "$f" = "$src/shell/zenta.cpp" ] && continue
            incs=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\)\/.*/\1/p' "$f" |
                   sort -u)
            for inc in $incs; do
                if [ "$(rank "$inc")" -gt "$r" ]; then
                    echo "${f#"$src"/} includes a header of $inc/, above $l/:"
                    grep -n "#[[:space:]]*include[[:space:]]*\"$inc/" "$f" | sed 's/^/    /'
                    status=1
                fi
            done
        done
    done
}

# Each archive's defined and needed symbols; a need met by the archive itself or one below it
# is fine, one met only above it is a call up the order.
check_symbols() {
    for l in $layers; do
        a="$bld/lib$l.a"
        if [ ! -f "$a" ]; then
            # every layer is a library: a missing archive would pass with nothing checked
            echo "lib$l.a is missing from $bld"
            status=1
            continue
        fi
        nm -C --defined-only "$a" |
            awk 'NF >= 3 && $2 ~ /^[TDBRVWu]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
            sort -u > "$tmp/$l.def"
        nm -C --undefined-only "$a" | awk '$1 == "U" { $1 = ""; sub(/^ /, ""); print }' |
            sort -u > "$tmp/$l.und"
    done
    below=""
    for l in $layers; do
        [ -f "$tmp/$l.def" ] || continue
        sort -u "$tmp/$l.def" $below > "$tmp/$l.upto"
        above=""
        seen=0
        for m in $layers; do
            if [ "$m" = "$l" ]; then seen=1; continue; fi
            [ $seen = 1 ] && [ -f "$tmp/$m.def" ] && above="$above $tmp/$m.def"
        done
        if [ -n "$above" ]; then
            # shellcheck disable=SC2086
            sort -u $above > "$tmp/$l.above"
            comm -23 "$tmp/$l.und" "$tmp/$l.upto" | comm -12 - "$tmp/$l.above" > "$tmp/$l.bad"
            if [ -s "$tmp/$l.bad" ]; then
                echo "lib$l.a needs symbols that only a library above it defines:"
                sed 's/^/    /' "$tmp/$l.bad"
                status=1
            fi
        fi
        below="$below $tmp/$l.def"
    done
}

# The README's "Where things are" states the order to its readers, on an indented line of
# names and commas: it must be the order checked here.
check_readme() {
    stated=$(sed -n '/^## Where things are/,/^## [^W]/s/^    \([a-z]*\(, [a-z]*\)*\)$/\1/p' \
                 "$src/README.md" | head -n 1 | sed 's/, / /g')
    if [ "$stated" != "$layers" ]; then
        echo "README.md's \"Where things are\" states the library order \"$stated\"; the build's is \"$layers\""
        status=1
    fi
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

if [ "${1:-}" = "--self-test" ]; then
    # a low library that includes a high one's header and calls its function
    src=$tmp/src
    bld=$tmp/bld
    layers="low high"
    mkdir -p "$src/low" "$src/high" "$bld"
    echo 'int highWork();' > "$src/high/high.h"
    echo 'int highWork() { return 1; }' > "$src/high/high.cpp"
    printf '#include "high/high.h"\nint lowWork() { return highWork(); }\n' > "$src/low/low.cpp"
    for l in $layers; do
        ${CXX:-c++} -c -I"$src" "$src/$l/$l.cpp" -o "$bld/$l.o"
        ar rc "$bld/lib$l.a" "$bld/$l.o"
    done
    out=$(check_includes; check_symbols)
    case $out in
    *"low/low.cpp includes a header of high/"*"liblow.a needs symbols"*"highWork()"*)
        echo "the check refuses both calls up the order"
        exit 0 ;;
    esac
    echo "the check let a call up the order pass:"
    echo "$out"
    exit 1
fi

src=$1
bld=$2
shift 2
layers="$*"
check_includes
check_symbols
check_readme
[ $status = 0 ] && echo "no library reaches above itself: $layers"
exit $status

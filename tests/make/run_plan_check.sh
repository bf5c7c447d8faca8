#!/bin/sh
# Checks what `make run` builds: the program, the generator and the demo run, and no test
# program, so that a first run on a fresh clone does not wait for the whole test suite.
# Asks make, in a built tree, for the targets each build step of the plan would visit, without
# building anything; a tree of another generator is skipped (77).
# usage: run_plan_check.sh <source dir> <build dir>
set -eu
src=$1
bld=$2
unset MAKEFLAGS MFLAGS MAKELEVEL

plan=$(make --no-print-directory -n -C "$src" run BUILD="$bld")
steps=$(printf '%s\n' "$plan" | grep -E '^cmake --build ' || true)
if [ -z "$steps" ]; then
    echo "make run builds nothing:"
    printf '%s\n' "$plan"
    exit 1
fi

generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$bld/CMakeCache.txt")
if [ "$generator" != "Unix Makefiles" ]; then
    echo "cannot inspect a build tree made by '$generator'"
    exit 77
fi
visited=""
while IFS= read -r step; do
    # a dry run still descends into the generated makefiles and echoes every target it passes
    if ! dry=$(sh -c "$step -- -n" 2>&1); then
        echo "the dry run of '$step' failed (is the tree built?):"
        printf '%s\n' "$dry"
        exit 1
    fi
    out=$(printf '%s\n' "$dry" | sed -n 's/.*Built target \([A-Za-z0-9_]*\).*/\1/p')
    visited="$visited
$out"
done <<STEPS
$steps
STEPS

status=0
for need in zenta zenta_gen demo_set; do
    if ! printf '%s\n' "$visited" | grep -qx "$need"; then
        echo "make run does not build $need"
        status=1
    fi
done
tests=$(printf '%s\n' "$visited" | grep -E '_test$' | sort -u || true)
if [ -n "$tests" ]; then
    echo "make run builds test programs:"
    printf '%s\n' "$tests"
    status=1
fi
exit $status

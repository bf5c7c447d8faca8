#!/bin/sh
# Whole INTEGRATE runs of a generated 1024 x 1024 run (60 frames of 0.5 degrees) at /TH = 1 .. N
# and two spot densities, in a temporary folder:
#   - wall and processor seconds of each run, the speed-up and parallel efficiency against
#     /TH=1 of the same density;
#   - peak resident memory beside the frame queue's bound ((2h+1) frames and the background);
#   - the share of the initial spot-shape and orientation passes (from their heading to the
#     "Integration ====" line) and their time per frame beside the main loop's;
#   - whether the reflections, sorted, are the same at every /TH;
#   - the run beside reading and decoding its frames once on one thread.
# Then the large case: the generated 2048 x 2048 run of 180 frames (seed 1), INTEGRATE with
# /GLOBAL=N and SORT, after an untimed run, in rounds over every /TH: median wall and processor
# seconds side by side, the speed-up, nanoseconds per pixel and frame, peak memory, and whether
# every output file is the same to the last byte as the stored digests of the results before
# the integration was sped up. Last, the machine's own ceiling for every /TH=n above 1: the
# /TH=1 run as n processes at once beside one alone, which share nothing but the machine.
# Before the large case, the whole run as users set it up, on the same generated run: INTEGRATE
# with /GLOBAL=Y /NODECAY=N and the least-squares defaults (the global refinement with its 32
# Monte-Carlo simulations, the decay correction), then SORT and STATISTICS, at /TH=1 and the
# processor count: the median seconds of the whole run, of INTEGRATE up to its run summary, of
# its main frame loop, of the work after the run (with its share of the whole) and of the
# simulations within it (from their heading to the end of their progress bar), and whether
# every output is the same to the last byte as the stored digests of the results before the
# work after the run was sped up.
#
# usage: bench/integrate_bench.sh [build-dir]      (default: build)
#   THREADS="1 2 4 8"   the /TH values (default 1 2 4 and the processor count)
#   DENSITIES="1 2"     the generator's cell scales (more spots with a larger cell)
#   LARGE=0             leave out the large case (LARGE=only: run nothing else)
#   WHOLE=0             leave out the whole run (WHOLE=only: run nothing else)
#   WTHREADS="1 8"      its /TH values (default 1 and the processor count)
#   WROUNDS=3           its timed rounds (default LROUNDS)
#   LROUNDS=3           the large case's timed rounds (medians are shown)
#   CEILING=3           rounds of the ceiling (0: leave it out)
#   KEEP=1              keep the temporary folder
set -eu
# the user's name and site go into the parameter files and frame headers the digests cover
unset LOGNAME KUVO_SITE KUVO_USER KUVO_ADMODEL

BUILD=${1:-build}
case $BUILD in /*) ;; *) BUILD=$(pwd)/$BUILD ;; esac
SRC=$(cd "$(dirname "$0")/.." && pwd)
ZENTA=$BUILD/zenta
GEN=$BUILD/zenta_gen
RUNB=$BUILD/run_bench
for p in "$ZENTA" "$GEN" "$RUNB"; do
    [ -x "$p" ] || { echo "integrate_bench: $p is missing: build first (make build, then cmake --build build --target benches)" >&2; exit 2; }
done
NPROC=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 8)
THREADS=${THREADS:-"1 2 4 $NPROC"}
DENSITIES=${DENSITIES:-"1 2"}
FRAMES=60
SIZE=1024

WORK=$(mktemp -d "${TMPDIR:-/tmp}/integrate_bench.XXXXXX")
cleanup() { [ "${KEEP:-0}" = 1 ] && echo "kept $WORK" || rm -rf "$WORK"; }
trap cleanup EXIT

have_time=0
[ -x /usr/bin/time ] && /usr/bin/time -f %M true >/dev/null 2>&1 && have_time=1
# The time now, in seconds: date's where it gives fractions, as it starts within a millisecond;
# else perl's, whose start-up (tens of milliseconds) then lengthens every wall time measured.
if date +%s.%N 2>/dev/null | grep -Eq '^[0-9]+[.][0-9]{9}$'; then
    now() { date +%s.%N; }
else
    now() { perl -MTime::HiRes=time -e 'printf "%.3f\n", time'; }
fi
# A run's folder $1 with links to the generated run's frames and inputs in $DIR.
run_folder() {
    mkdir -p "$1"
    (cd "$DIR" && for f in demo_01_*.qfrm demo.krp demo_configure.tvk zenta.ini bench.tvk; do
        ln -sf "$DIR/$f" "$1/$f"; done)
}

# Seconds between the first lines (of the time-stamped console) matching two patterns.
between() {
    awk -v a="$2" -v b="$3" 'index($0, a) && !ta { ta = $1 } index($0, b) && ta && !tb { tb = $1 }
        END { if (ta && tb) printf "%.3f", tb - ta; else printf "-" }' "$1"
}

LARGE=${LARGE:-1}
WHOLE=${WHOLE:-1}
WTHREADS=${WTHREADS:-"1 $NPROC"}
LROUNDS=${LROUNDS:-3}
WROUNDS=${WROUNDS:-$LROUNDS}
if ! [ "$WROUNDS" -ge 1 ] 2>/dev/null; then
    echo "integrate_bench: WROUNDS must be a whole number of 1 or more" >&2
    exit 2
fi
# a whole number of rounds, 1 or more: anything else stops the script here
if ! [ "$LROUNDS" -ge 1 ] 2>/dev/null; then
    echo "integrate_bench: LROUNDS must be a whole number of 1 or more" >&2
    exit 2
fi
CEILING=${CEILING:-$LROUNDS}
if ! [ "$CEILING" -ge 0 ] 2>/dev/null; then
    echo "integrate_bench: CEILING must be a whole number of 0 or more" >&2
    exit 2
fi
[ "$LARGE" = only ] && DENSITIES= WHOLE=0
[ "$WHOLE" = only ] && DENSITIES= LARGE=0
[ -n "$DENSITIES" ] && printf '%-5s %3s %8s %8s %7s %6s %8s %8s %7s %9s %9s %6s\n' cell TH wall_s \
    cpu_s speedup eff% peak_MB bound_MB passes% pass_ms/f loop_ms/f same
for d in $DENSITIES; do
    DIR=$WORK/cell$d
    mkdir -p "$DIR"
    "$GEN" --dir="$DIR" --name=demo --size=$SIZE --frames=$FRAMES --seed=1 --cell-scale="$d" \
        > "$DIR/gen.txt"
    sync
    cp "$SRC/data/zenta.ini" "$DIR/"
    cat > "$DIR/bench.tvk" <<EOF
@demo_configure
INTEGRATE demo_01_0001.qfrm demo.raw /ORIENTATION=demo.krp /SPATIAL=\$NULL /NFRAMES=$FRAMES &
  /POINTGROUP=mmm /SMAP=1 /GLOBAL=Y /NODECAY=N /RESOLUTION=1.0
EXIT
EOF
    wall1=
    for t in $THREADS; do
        R=$DIR/th$t
        run_folder "$R"
        cd "$R"
        t0=$(now)
        if [ $have_time = 1 ]; then
            ZENT_SYSTEM=$SRC/data/help/ /usr/bin/time -f '%e %U %S %M' -o time.txt \
                stdbuf -oL "$ZENTA" /NOPROMPT /TH=$t bench.tvk 2>&1 |
                perl -MTime::HiRes=time -ne 'printf "%.3f %s", time, $_' > console.txt
        else
            ZENT_SYSTEM=$SRC/data/help/ stdbuf -oL "$ZENTA" /NOPROMPT /TH=$t bench.tvk 2>&1 |
                perl -MTime::HiRes=time -ne 'printf "%.3f %s", time, $_' > console.txt
        fi
        t1=$(now)
        wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
        cpu=- peak=-
        if [ -s time.txt ]; then
            cpu=$(awk '{ printf "%.2f", $2 + $3 }' time.txt)
            peak=$(awk '{ printf "%.0f", $4 / 1024 }' time.txt)
        fi
        grep -q "Integration completed normally" console.txt ||
            echo "integrate_bench: /TH=$t did not complete normally (see $R/console.txt)" >&2
        # the frame queue's bound: (2h+1) frames of 4-byte pixels and the background
        half=$(awk '/Frame queue half-size:/ { print $NF; exit }' console.txt)
        bound=$(awk -v h="${half:-0}" -v n=$SIZE 'BEGIN { printf "%.0f", (2 * h + 2) * 4 * n * n / 1048576 }')
        passes=$(between console.txt "Initial orientation and spot-shape refinement" \
            "Integration =======")
        [ "$passes" = - ] && passes=$(between console.txt "Initial spot shapes" "Integration =======")
        # frames the passes processed: the frame rows between the two lines
        pframes=$(awk '/Initial (orientation|spot shapes)/ { on = 1 } /Integration =======/ { on = 0 }
            on && $2 ~ /^[0-9]+_[0-9]+$/ { n++ } END { print n + 0 }' console.txt)
        # the main loop: the run's integration time less its unit-cell refinements, a frame
        loop=$(awk '/Integration time, this run \(sec\):/ { r = $NF } /Time in unit-cell LS \(sec\):/ { l = $NF }
            END { if (r != "") print r - l }' console.txt)
        passpf=$(awk -v p="$passes" -v n="$pframes" 'BEGIN { if (p != "-" && n > 0) printf "%.1f", 1000 * p / n; else printf "-" }')
        looppf=$(awk -v l="${loop:-}" -v n=$FRAMES 'BEGIN { if (l != "") printf "%.1f", 1000 * l / n; else printf "-" }')
        share=$(awk -v p="$passes" -v w="$wall" 'BEGIN { if (p != "-") printf "%.0f", 100 * p / w; else printf "-" }')
        # the reflections as a set: the file's lines sorted
        sort demo.raw > sorted.txt
        same=ref
        if [ -z "$wall1" ]; then
            wall1=$wall
            cp sorted.txt "$DIR/sorted1.txt"
        elif cmp -s sorted.txt "$DIR/sorted1.txt"; then
            same=yes
        else
            same=NO
        fi
        sp=$(awk -v a="$wall1" -v b="$wall" 'BEGIN { printf "%.2f", a / b }')
        eff=$(awk -v s="$sp" -v t="$t" 'BEGIN { printf "%.0f", 100 * s / t }')
        printf '%-5s %3s %8s %8s %7s %6s %8s %8s %7s %9s %9s %6s\n' "$d" "$t" "$wall" "$cpu" "$sp" \
            "$eff" "$peak" "$bound" "$share" "$passpf" "$looppf" "$same"
    done
    # the floor: every frame read and decoded once on this thread, files already cached
    rd=$(cd "$DIR" && "$RUNB" --read-decode demo_01_*.qfrm | awk '{ print $(NF-1) }')
    echo "cell $d: $(sed 's/zenta_gen: //' "$DIR/gen.txt"); reading and decoding the frames once:" \
        "$rd s; /TH=1 run: $(awk -v a="$wall1" -v b="$rd" 'BEGIN { printf "%.1f", a / b }') x that"
done

LSIZE=2048
LFRAMES=180
# The generated run of the large case, made once in $WORK/large for the whole run and the large
# case.
large_gen() {
    DIR=$WORK/large
    [ -s "$DIR/gen.txt" ] && return 0
    mkdir -p "$DIR"
    "$GEN" --dir="$DIR" --name=demo --size=$LSIZE --frames=$LFRAMES --seed=1 > "$DIR/gen.txt"
    # the frames just written go to disk now, not during the first timed run
    sync
    cp "$SRC/data/zenta.ini" "$DIR/"
}

# ---- the whole run ----
# Every file the whole run writes, digested with what may differ between two runs of the same
# input masked: dates (alone, as in the plots' titles, or with clock times, also in the frames'
# headers), elapsed seconds, the thread count, the processors the process may use and the
# numbers of temporary files.
WFILES='demo.raw demo.hkl demt.raw demm.krp demt.krp demo._ma demo._ls demt._ls
    demo.edi demo.exi demo.exx demo.exz demo.eyy demo.eyz demo.ezz
    demt.edi demt.exi demt.exx demt.exz demt.eyy demt.eyz demt.ezz
    demo_am_01_0001.qfrm demo_ib_01_0001.qfrm console.out'
whole_digest() {
    for f in $WFILES; do
        if [ ! -f "$f" ]; then
            h=missing
        elif grep -qI . "$f"; then
            h=$(perl -pe 's{\d\d/\d\d/\d\d(\d\d)?( \d\d:\d\d:\d\d)?}{<date>}g;
                s{\(sec\):.*}{(sec):}; s{/TH=\d+}{/TH=n}g;
                s{Number of threads to be used:\s*\d+}{Number of threads to be used: n}g;
                s{Logical CPUs detected:\s*\d+}{Logical CPUs detected: n}g;
                s{(unsorted|corrfilt)\d+}{$1#}g' "$f" | sha256sum | cut -c1-16)
        else
            # a frame's header carries the date it was made
            h=$(perl -0777 -pe 's{\d\d/\d\d/\d\d\d\d \d\d:\d\d:\d\d}{<date>}g' "$f" |
                sha256sum | cut -c1-16)
        fi
        echo "$f $h"
    done
}
# the whole run's results before the work after the run was sped up
WSTORED='demo.raw fd17fe3245fbc815
demo.hkl fd17fe3245fbc815
demt.raw fd17fe3245fbc815
demm.krp 62888bd8abc23274
demt.krp 98cf2c11c9006298
demo._ma 24e7caf5c5fcc9a4
demo._ls 860231d4d5b144e3
demt._ls 4d4080810e6620e4
demo.edi 169b0ff83b6f2ea0
demo.exi 53d72b4b99db1b66
demo.exx ca7eb596dfe1a845
demo.exz 27226cce2a28a810
demo.eyy b2dfac80f626ba61
demo.eyz 51a0d59a113c7ad0
demo.ezz b88c42ab17bc33b9
demt.edi 169b0ff83b6f2ea0
demt.exi 3370baea2bcb6904
demt.exx 15346a28f6459bd9
demt.exz 88b4b6993ebee62c
demt.eyy fefb9cbcaa4a737f
demt.eyz f36b64c548834740
demt.ezz ef09d3d2e0e04b54
demo_am_01_0001.qfrm 2c74960d39728bad
demo_ib_01_0001.qfrm 259eaa5e4fdea608
console.out a80a44f24d1c8909'
if [ "$WHOLE" != 0 ]; then
    large_gen
    cat > "$DIR/whole.tvk" <<EOF
@demo_configure
INTEGRATE demo_01_0001.qfrm demo.raw /ORIENTATION=demo.krp /SPATIAL=\$NULL /NFRAMES=$LFRAMES &
  /POINTGROUP=mmm /SMAP=1 /GLOBAL=Y /NODECAY=N /RESOLUTION=1.0
SORT demo.raw \$NUL \$NUL \$NUL \$NUL \$NUL \$NUL \$NUL \$NUL \$NUL /OUTPUT=demo.hkl
STATISTICS
EXIT
EOF
    echo
    echo "whole run: $(sed 's/zenta_gen: //' "$DIR/gen.txt");" \
        "INTEGRATE /GLOBAL=Y /NODECAY=N, SORT, STATISTICS"
    # One whole run at /TH=$1 in its folder: "wall upto loop after same" on the standard output,
    # the phases from the time-stamped console.
    whole_run() {
        W=$DIR/whole$1
        run_folder "$W"
        ln -sf "$DIR/whole.tvk" "$W/whole.tvk"
        cd "$W"
        rm -f $WFILES console.txt ended.txt
        t0=$(now)
        # the end is when the run's output ends, taken by the time-stamper itself: a clock
        # started after the run would add its own start-up to the run
        ZENT_SYSTEM=$SRC/data/help/ stdbuf -oL "$ZENTA" /NOPROMPT /TH=$1 whole.tvk < /dev/null 2>&1 |
            perl -MTime::HiRes=time -ne 'printf "%.3f %s", time, $_;
                END { open(my $e, ">", "ended.txt") or die; printf $e "%.6f\n", time }' \
                > console.txt
        t1=$(cat ended.txt)
        perl -pe 's/^\S+ //' console.txt > console.out
        grep -q "Integration completed normally" console.out ||
            echo "integrate_bench: whole run /TH=$1 did not complete normally (see $W/console.out)" >&2
        awk -v a="$t0" -v b="$t1" '
            index($0, "Integration =======") && !ls { ls = $1 }
            index($0, "Integration time, this run") && !le { le = $1 }
            index($0, "Integration completed normally") && !ie { ie = $1 }
            index($0, "reflections per component in a simulation") && !ss { ss = $1 }
            index($0, "Simulation Progress") && ss && !se { se = $1 }
            END { printf "%.2f %.2f %.2f %.2f %.2f", b - a, ie - a, le - ls, b - ie,
                  se - ss }' console.txt
        whole_digest > digest.txt
        if [ "$(cat digest.txt)" = "$WSTORED" ]; then
            echo " yes"
        else
            echo " NO"
            echo "integrate_bench: whole run /TH=$1 differs from the stored results:" >&2
            echo "$WSTORED" | diff - digest.txt >&2 || true
        fi
    }
    for t in $WTHREADS; do last=$t; done
    whole_run "$last" > /dev/null  # untimed: the frames come into memory
    : > "$DIR/whole.txt"
    r=0
    while [ $r -lt "$WROUNDS" ]; do
        for t in $WTHREADS; do echo "$t $(whole_run "$t")" >> "$DIR/whole.txt"; done
        r=$((r + 1))
    done
    wmed() {  # the median of column $2 of the whole runs at /TH=$1
        awk -v t="$1" -v c="$2" '$1 == t { print $c }' "$DIR/whole.txt" | sort -n |
            awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2];
                else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
    }
    printf '%4s %8s %14s %10s %12s %7s %14s %12s\n' TH whole_s upto_summary_s frames_s \
        after_run_s after% simulations_s same_digest
    for t in $WTHREADS; do
        w=$(wmed "$t" 2) u=$(wmed "$t" 3) l=$(wmed "$t" 4) a=$(wmed "$t" 5) m=$(wmed "$t" 6)
        same=$(awk -v t="$t" '$1 == t && $7 != "yes" { n++ } END { print n ? "NO" : "yes" }' \
            "$DIR/whole.txt")
        printf '%4s %8s %14s %10s %12s %7s %14s %12s\n' "$t" "$w" "$u" "$l" "$a" \
            "$(awk -v a="$a" -v w="$w" 'BEGIN { printf "%.0f", 100 * a / w }')" "$m" "$same"
    done
    echo "whole_s of each round: $(awk '{ printf "%s%s:%s", s, $1, $2; s = " " }' "$DIR/whole.txt")"
fi

[ "$LARGE" = 0 ] && exit 0

# ---- the large case ----
# What may differ between two runs of the same input is masked before a text file is digested:
# dates and clock times, elapsed seconds, the thread count, the processors the process may use
# and the numbers of temporary files.
digest() {
    for f in demo.raw demo.hkl demt.raw demt.krp demo._ma demo._ls demt._ls console.out; do
        if [ ! -f "$f" ]; then
            h=missing
        elif grep -qI . "$f"; then
            h=$(perl -pe 's{\d\d/\d\d/\d\d(\d\d)? \d\d:\d\d:\d\d}{<date>}g;
                s{\(sec\):.*}{(sec):}; s{/TH=\d+}{/TH=n}g;
                s{Number of threads to be used:\s*\d+}{Number of threads to be used: n}g;
                s{Logical CPUs detected:\s*\d+}{Logical CPUs detected: n}g;
                s{(unsorted|corrfilt)\d+}{$1#}g' "$f" | sha256sum | cut -c1-16)
        else
            h=$(sha256sum < "$f" | cut -c1-16)
        fi
        echo "$f $h"
    done
}
# the results before the integration was sped up
STORED='demo.raw fd17fe3245fbc815
demo.hkl fd17fe3245fbc815
demt.raw fd17fe3245fbc815
demt.krp f5d09f31b4455220
demo._ma 24e7caf5c5fcc9a4
demo._ls ff3b9001e9b634ec
demt._ls 821dc64954ed0408
console.out 91f0731e7cfdb37e'
large_gen
cat > "$DIR/bench.tvk" <<EOF
@demo_configure
INTEGRATE demo_01_0001.qfrm demo.raw /ORIENTATION=demo.krp /SPATIAL=\$NULL /NFRAMES=$LFRAMES &
  /POINTGROUP=mmm /SMAP=1 /GLOBAL=N /NODECAY=N /RESOLUTION=1.0
SORT demo.raw \$NUL \$NUL \$NUL \$NUL \$NUL \$NUL \$NUL \$NUL \$NUL /OUTPUT=demo.hkl
EXIT
EOF
echo
echo "large: $(sed 's/zenta_gen: //' "$DIR/gen.txt")"
for t in $THREADS; do
    R=$DIR/th$t
    run_folder "$R"
done
# One run of the large case at /TH=t in its folder: "wall cpu peak same" on the standard output.
large_run() {
    t=$1
    R=$DIR/th$t
    cd "$R"
    rm -f demo.raw demo.hkl time.txt
    t0=$(now)
    if [ $have_time = 1 ]; then
        ZENT_SYSTEM=$SRC/data/help/ /usr/bin/time -f '%e %U %S %M' -o time.txt \
            "$ZENTA" /NOPROMPT /TH=$t bench.tvk < /dev/null > console.out 2>&1
    else
        ZENT_SYSTEM=$SRC/data/help/ "$ZENTA" /NOPROMPT /TH=$t bench.tvk < /dev/null > console.out 2>&1
    fi
    t1=$(now)
    wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
    cpu=- peak=-
    if [ -s time.txt ]; then
        cpu=$(awk '{ printf "%.2f", $2 + $3 }' time.txt)
        peak=$(awk '{ printf "%.0f", $4 / 1024 }' time.txt)
    fi
    grep -q "Integration completed normally" console.out ||
        echo "integrate_bench: large /TH=$t did not complete normally (see $R/console.out)" >&2
    digest > digest.txt
    if [ "$(cat digest.txt)" = "$STORED" ]; then
        same=yes
    else
        same=NO
        echo "integrate_bench: large /TH=$t differs from the stored results:" >&2
        echo "$STORED" | diff - digest.txt >&2 || true
    fi
    echo "$wall $cpu $peak $same"
}
# A first, untimed run takes the cost of memory the host has not yet given the machine, which
# would otherwise fall on whichever thread count came first. Then LROUNDS rounds time every
# thread count in turn; the table gives each count's median wall and processor seconds, its
# largest peak memory, and "yes" only when every run gave the stored results.
for t in $THREADS; do last=$t; done
large_run "$last" > /dev/null
: > "$DIR/runs.txt"
r=0
while [ $r -lt "$LROUNDS" ]; do
    for t in $THREADS; do
        echo "$t $(large_run "$t")" >> "$DIR/runs.txt"
    done
    r=$((r + 1))
done
cd "$DIR"
middle() {  # the median of the numbers on the standard input, one a line
    sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2];
        else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
median() {  # the median of the numbers in column $2 of the runs at /TH=$1
    awk -v t="$1" -v c="$2" '$1 == t { print $c }' runs.txt | middle
}
row_th= row_wall= row_cpu= row_sp= row_ns= row_mb= row_same= row_all=
wall1=
for t in $THREADS; do
    wall=$(median "$t" 2)
    cpu=$(median "$t" 3)
    peak=$(awk -v t="$t" '$1 == t && $4 > m { m = $4 } END { print m + 0 }' runs.txt)
    same=$(awk -v t="$t" '$1 == t && $5 != "yes" { n++ } END { print n ? "NO" : "yes" }' runs.txt)
    all=$(awk -v t="$t" '$1 == t { printf "%s%s", s, $2; s = "/" }' runs.txt)
    [ -z "$wall1" ] && wall1=$wall
    row_th="$row_th$(printf ' %8s' "$t")"
    row_wall="$row_wall$(printf ' %8s' "$wall")"
    row_cpu="$row_cpu$(printf ' %8s' "$cpu")"
    row_sp="$row_sp$(awk -v a="$wall1" -v b="$wall" 'BEGIN { printf " %8.2f", a / b }')"
    row_ns="$row_ns$(awk -v w="$wall" -v n=$LSIZE -v f=$LFRAMES 'BEGIN { printf " %8.1f", 1e9 * w / (n * n * f) }')"
    row_mb="$row_mb$(printf ' %8s' "$peak")"
    row_same="$row_same$(printf ' %8s' "$same")"
    row_all="$row_all  $all"
done
printf '%-14s%s\n' "/TH" "$row_th" wall_s "$row_wall" cpu_s "$row_cpu" speedup "$row_sp" \
    ns/pixel/frame "$row_ns" peak_MB "$row_mb" same_digest "$row_same"
echo "wall_s of each round:$row_all"

# ---- the machine's ceiling ----
# For every /TH=n above 1: n copies of the /TH=1 run at once, each in a folder of its own,
# beside one copy alone, in CEILING rounds. Independent processes wait for nothing of each
# other's, so n times the lone copy's time over the copies' time is the most a /TH=n run can
# gain on this machine when nothing of it is serial and no thread ever waits: what the copies
# lose is the machine's (shared caches, memory, the host), not the program's.
# the copies' folders, for the largest /TH whatever the order THREADS gives them in
N=1
for t in $THREADS; do [ "$t" -gt "$N" ] && N=$t; done
if [ "$N" -gt 1 ] && [ "$CEILING" -gt 0 ]; then
    k=1
    while [ $k -le "$N" ]; do
        C=$DIR/copy$k
        run_folder "$C"
        k=$((k + 1))
    done
    # One copy's wall seconds, in folder copy$1, to copy$1/wall.txt.
    copy_run() {
        C=$DIR/copy$1
        rm -f "$C/demo.raw" "$C/demo.hkl"
        t0=$(now)
        (cd "$C" && ZENT_SYSTEM=$SRC/data/help/ "$ZENTA" /NOPROMPT /TH=1 bench.tvk \
            < /dev/null > console.out 2>&1)
        t1=$(now)
        grep -q "Integration completed normally" "$C/console.out" ||
            echo "integrate_bench: copy $1 did not complete normally (see $C/console.out)" >&2
        awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f\n", b - a }' > "$C/wall.txt"
    }
    : > "$DIR/alone.txt"
    : > "$DIR/together.txt"  # "n seconds" for each copy of n at once
    r=0
    while [ $r -lt "$CEILING" ]; do
        copy_run 1
        cat "$DIR/copy1/wall.txt" >> "$DIR/alone.txt"
        for n in $THREADS; do
            [ "$n" -gt 1 ] || continue
            k=1
            while [ $k -le "$n" ]; do
                copy_run $k &
                k=$((k + 1))
            done
            wait
            k=1
            while [ $k -le "$n" ]; do
                echo "$n $(cat "$DIR/copy$k/wall.txt")" >> "$DIR/together.txt"
                k=$((k + 1))
            done
        done
        r=$((r + 1))
    done
    alone=$(middle < "$DIR/alone.txt")
    # the speed-ups above are against /TH=1 only when the rounds began there
    set -- $THREADS
    first=$1
    row_th= row_cp= row_ceil= row_share=
    for n in $THREADS; do
        row_th="$row_th$(printf ' %8s' "$n")"
        if [ "$n" -le 1 ]; then
            row_cp="$row_cp$(printf ' %8s' -)"
            row_ceil="$row_ceil$(printf ' %8s' -)"
            row_share="$row_share$(printf ' %8s' -)"
            continue
        fi
        together=$(awk -v n="$n" '$1 == n { print $2 }' "$DIR/together.txt" | middle)
        wn=$(median "$n" 2)
        row_cp="$row_cp$(printf ' %8s' "$together")"
        row_ceil="$row_ceil$(awk -v n="$n" -v a="$alone" -v b="$together" \
            'BEGIN { printf " %8.2f", n * a / b }')"
        if [ "$first" = 1 ]; then
            row_share="$row_share$(awk -v n="$n" -v a="$alone" -v b="$together" -v w1="$wall1" \
                -v wn="$wn" 'BEGIN { printf " %8.0f", 100 * (w1 / wn) / (n * a / b) }')"
        else
            row_share="$row_share$(printf ' %8s' -)"
        fi
    done
    echo
    echo "ceiling: n copies of the /TH=1 run at once, one alone $alone s (medians of $CEILING rounds);" \
        "ceiling = n times one alone over the copies' seconds, the most a /TH=n run could gain" \
        "here; share_% = the speed-up above as a share of it"
    printf '%-14s%s\n' "/TH" "$row_th" copies_s "$row_cp" ceiling "$row_ceil" share_% "$row_share"
fi

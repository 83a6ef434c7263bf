#!/usr/bin/env bash
# Sets up and builds the suite, writes the example study and runs the main
# road on it with 4 MPI processes:
#   case/control run id "cc": genoimport, genoqc mode 1 and 2 (marker-major),
#     allelictest compute and merge          -> cc.assoc.csv
#   quantitative run id "qt": genoimport, genoqc mode 1 and 2 (individual-
#     major), pairscanlinear modes 1, 2, 3   -> qt.fepi.csv
#
#   scripts/demo.sh [build-dir]        (default build/; work folder <build>/demo)
# Environment: GWAS_DEMO_SETUP=0 skips scripts/setup.sh (an existing build);
# GWAS_DEMO_PERSONS / GWAS_DEMO_MARKERS change the size of the study.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$here/build}")
work=$build/demo
np=4
persons=${GWAS_DEMO_PERSONS:-500}
markers=${GWAS_DEMO_MARKERS:-5000}

fail() {
  echo "demo: step '$1' failed${2:+ ($2)}" >&2
  exit 1
}

if [ "${GWAS_DEMO_SETUP:-1}" != 0 ]; then
  echo "== setting up and building in $build"
  "$here/scripts/setup.sh" "$build" || fail "setup" "scripts/setup.sh"
fi
bin=$build/programs
for p in genoimport genoqc allelictest pairscanlinear; do
  [ -x "$bin/$p" ] || fail "setup" "$bin/$p was not built"
done
[ -x "$build/examples/make_study" ] || fail "setup" "$build/examples/make_study was not built"

rm -rf "$work"
mkdir -p "$work/input" "$work/local" "$work/shared" "$work/logs" || fail "work folder" "$work"
study=$work/input/study
ldir=$work/local/
rdir=$work/shared/
n=0

# step <name> <processes> <program> <options...>: runs one step under mpirun,
# its output kept in logs/.
step() {
  local name=$1 procs=$2 program=$3
  shift 3
  n=$((n + 1))
  local log
  log=$(printf '%s/logs/%02d-%s.log' "$work" "$n" "${name// /-}")
  printf '== %-24s %d process(es)\n' "$name" "$procs"
  "$here/scripts/mpirun.sh" -np "$procs" "$bin/$program" "$@" --ldir "$ldir" --rdir "$rdir" >"$log" 2>&1 ||
    fail "$name" "exit $?; output in $log"
}

show_table() {
  local title=$1 file=$2
  [ -f "$file" ] || fail "$title" "$file is missing"
  echo
  echo "$title: $file ($(($(wc -l <"$file") - 1)) rows), first rows:"
  head -n 6 "$file"
}

echo "== writing the example study ($persons persons, $markers markers)"
"$build/examples/make_study" --persons "$persons" --markers "$markers" --out "$study" >/dev/null ||
  fail "make_study"

# Options shared by both preparations: persons and markers with more than
# 10% absent calls, rare markers and Hardy-Weinberg departures are removed.
# qc_args <id> <trait> <layout> [more options]: sets the array qc.
qc_args() {
  local id=$1 trait=$2 layout=$3
  shift 3
  qc=(--id "$id" --bmap "$rdir$id.bmap.dat" --bped "$rdir$id.bped.dat" \
    --missingness "$rdir$id.pm.dat" --founders "$rdir$id.ff.dat" \
    --phe "$study.phe" --pheno-name "$trait" --row-major "$layout" \
    --mind 0.1 --geno 0.1 --maf 0.01 --hwe 0.001 --seed 42 "$@")
}

# Case/control trait, marker-major work files, allelic test.
step "genoimport cc" 1 genoimport --ped "$study.ped" --map "$study.map" --id cc
qc_args cc cc s --nperm 1000
step "genoqc mode 1 cc" $np genoqc "${qc[@]}" --mode 1
read -r _ kept_markers kept_persons <"${rdir}cc.dims.txt" || fail "genoqc mode 1 cc" "no cc.dims.txt"
step "genoqc mode 2 cc" 1 genoqc "${qc[@]}" --mode 2
step "allelictest" $np allelictest --id cc --bmap "${rdir}cc.bmap.dat" --samples "${rdir}cc.samples.dat" \
  --sped "${rdir}cc.sped.dat" --perm "${rdir}cc.perm.dat"
step "allelictest merge" 1 allelictest --merge --id cc --sort-by P

# Quantitative trait, individual-major work files, linear pair scan (modes
# 1 to 3 draw no permutations, so no seeds or permutation table).
step "genoimport qt" 1 genoimport --ped "$study.ped" --map "$study.map" --id qt
qc_args qt qt i
step "genoqc mode 1 qt" $np genoqc "${qc[@]}" --mode 1
step "genoqc mode 2 qt" 1 genoqc "${qc[@]}" --no-rng --mode 2
step "pairscanlinear mode 1" $np pairscanlinear --id qt --bmap "${rdir}qt.bmap.dat" \
  --samples "${rdir}qt.samples.dat" --iped "${rdir}qt.iped.dat" --mode 1
step "pairscanlinear mode 2" 1 pairscanlinear --id qt --bmap "${rdir}qt.bmap.dat" --mode 2 --epi_alpha1 0.0001
step "pairscanlinear mode 3" 1 pairscanlinear --id qt --bmap "${rdir}qt.bmap.dat" --mode 3 --sort-by P

echo
echo "quality control kept $kept_markers of $markers markers and $kept_persons of $persons persons"
echo "planted in the study ($study.truth.txt):"
sed 's/^/  /' "$study.truth.txt"
show_table "allelic test, sorted by P" "${rdir}cc.assoc.csv"
show_table "linear pair scan, sorted by P" "${rdir}qt.fepi.csv"
echo
echo "import summary: ${rdir}cc.summary.txt; step logs: $work/logs"

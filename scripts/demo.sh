#!/usr/bin/env bash
# Sets up and builds the suite, writes the example study and runs all
# seventeen programs on it, each where it belongs in the pipeline, compute
# steps on 4 MPI processes:
#
#   import      genoimport, once, under the run id "study"
#   preparation one prepared run id per trait and packed layout:
#               cc (case/control, marker-major): genoqc mode 1 and 2
#               qt (quantitative, marker-major): genoqc mode 1 and 2
#               qi (quantitative, individual-major): genoqc mode 1 and 2
#               ci (case/control, individual-major): genoqcsingle, genoqc mode 2
#               A prepared run id serves one analysis (its closing step
#               deletes the work files), so each analysis gets its own copy
#               of the work files under its own run id.
#   single-marker tests, compute run and merge run:
#               allelictest (cc), allelictestperm (ap), stratabuild on the
#               "site" column and stratatest (st), quanttest (qt),
#               genotypetests for each of its five models (gttrend, gtallelic,
#               gtgeno, gtdom, gtrec)
#   pair scans  pairscanlinear (qi), pairscanlogit (ci), pairscanratio (or):
#               modes 1, 2, 3 under the scan's id; mode 2's kept pairs copied
#               to a second id (qip, cip, orp) for modes 4 and 5
#   pair merges pairjoinlinear (jl), pairjoinlogit (jg), pairjoinratio (jr):
#               plain run on per-rank files built from each scan's mode-1
#               results, permuted run on the scan's mode-4 counts
#               (examples/make_pair_ranks writes them: no program of the
#               suite does)
#   export      windowexport around the top marker of the allelic table,
#               on the import's unfiltered files; cellclean on an LD matrix
#               holding "#" cells (examples/ld_matrix.txt)
#
#   scripts/demo.sh [build-dir]        (default build/; work folder <build>/demo)
# Environment: GWAS_DEMO_SETUP=0 skips scripts/setup.sh (an existing build);
# GWAS_DEMO_PERSONS / GWAS_DEMO_MARKERS change the size of the study.
# One line per stage: set-up, build, then each program step. Every command
# line run is kept in <work>/commands.txt, each stage's output (the build's
# too) in <work>/logs/. A failing stage stops the demo with its name, the
# last lines of its output and exit 1.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$here/build}")
work=$build/demo
np=4
persons=${GWAS_DEMO_PERSONS:-500}
markers=${GWAS_DEMO_MARKERS:-2000}
nperm=1000      # permutation table rows, allelictestperm's draws
pair_nperm=8    # permutations of the pair scans' mode 4
alpha=0.0001    # epi_alpha1: pairs kept by mode 2

fail() {
  echo "demo: step '$1' failed${2:+ ($2)}" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work/input" "$work/local" "$work/shared" "$work/logs" || fail "work folder" "$work"
study=$work/input/study
ldir=$work/local/
rdir=$work/shared/
commands=$work/commands.txt
: >"$commands"
n=0

# run_logged <name> <command...>: runs one command, its output in logs/ and
# its command line in commands.txt; a failure shows the output's last lines
# and stops the demo.
run_logged() {
  local name=$1
  shift
  n=$((n + 1))
  local log t0 t1
  log=$(printf '%s/logs/%02d-%s.log' "$work" "$n" "${name// /-}")
  printf '%s\n' "$*" >>"$commands"
  t0=$(date +%s.%N)
  local rc=0
  "$@" >"$log" 2>&1 || rc=$?
  if [ "$rc" != 0 ]; then
    echo "failed"
    # The last lines of the output, without the build's progress lines.
    grep -v -E '^\[ *[0-9]+%\] (Built target|Building|Linking)' "$log" | tail -n 30 >&2
    fail "$name" "exit $rc; output in $log"
  fi
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%5.1f s\n", b - a }'
}

# step <name> <processes> <program> <options...>: one step under mpirun
# with the local and shared directories.
step() {
  local name=$1 procs=$2 program=$3
  shift 3
  printf '== %-30s %d process(es) ' "$name" "$procs"
  run_logged "$name" "$here/scripts/mpirun.sh" -np "$procs" "$bin/$program" "$@" --ldir "$ldir" --rdir "$rdir"
}

# serial <name> <program> <options...>: a program without MPI.
serial() {
  local name=$1 program=$2
  shift 2
  printf '== %-30s serial        ' "$name"
  run_logged "$name" "$bin/$program" "$@"
}

# helper <name> <command...>: one of the example tools.
helper() {
  local name=$1
  shift
  printf '== %-30s helper        ' "$name"
  run_logged "$name" "$@"
}

# clone <from> <to>: the work files of a prepared run id under another id.
clone() {
  local f found=0
  for f in "$rdir$1".*; do
    [ -e "$f" ] || continue
    cp "$f" "$rdir$2${f#"$rdir$1"}" || fail "copy $1 to $2"
    found=1
  done
  [ "$found" = 1 ] || fail "copy $1 to $2" "no work files of $1"
}

if [ "${GWAS_DEMO_SETUP:-1}" != 0 ]; then
  printf '== %-30s %-14s' "set-up" "packages"
  run_logged "set-up" env GWAS_SETUP_BUILD=0 "$here/scripts/setup.sh"
  printf '== %-30s %-14s' "build" "Release"
  run_logged "build" "$here/scripts/setup.sh" "$build"
fi
bin=$build/programs
programs=(genoimport genoqc genoqcsingle stratabuild stratatest allelictest allelictestperm quanttest genotypetests
  pairscanlinear pairscanlogit pairscanratio pairjoinlinear pairjoinlogit pairjoinratio windowexport cellclean)
for p in "${programs[@]}"; do
  [ -x "$bin/$p" ] || fail "build" "$bin/$p was not built"
done
for p in make_study make_pair_ranks; do
  [ -x "$build/examples/$p" ] || fail "build" "$build/examples/$p was not built"
done
started=$(date +%s.%N)

tables=()
show_table() {
  local title=$1 file=$2 rows=${3:-4}
  [ -f "$file" ] || fail "$title" "$file is missing"
  echo
  echo "$title: $file ($(($(wc -l <"$file") - 1)) rows), first rows:"
  head -n "$rows" "$file" | cut -c1-200
}

echo "== writing the example study ($persons persons, $markers markers)"
"$build/examples/make_study" --persons "$persons" --markers "$markers" --cc-interaction --out "$study" >/dev/null ||
  fail "make_study"
printf '%s\n' "$build/examples/make_study --persons $persons --markers $markers --cc-interaction --out $study" >>"$commands"
cp "$here/examples/ld_matrix.txt" "$work/input/ld_matrix.txt" || fail "copy the example matrix"

# --- import, once ----------------------------------------------------------
step "genoimport" 1 genoimport --ped "$study.ped" --map "$study.map" --id study
imp=(--bmap "${rdir}study.bmap.dat" --bped "${rdir}study.bped.dat" --missingness "${rdir}study.pm.dat"
  --founders "${rdir}study.ff.dat")

# --- preparation -----------------------------------------------------------
# Persons and markers with more than 10% absent calls, rare markers and
# Hardy-Weinberg departures are removed; genoqc draws its seeds and the
# permutation table from --seed, so reruns give the same work files.
# qc_args <id> <trait> <layout>: sets the array qc.
qc_args() {
  qc=(--id "$1" "${imp[@]}" --phe "$study.phe" --pheno-name "$2" --row-major "$3"
    --mind 0.1 --geno 0.1 --maf 0.01 --hwe 0.001 --nperm "$nperm" --seed 42)
}
qc_args cc cc s
step "genoqc mode 1 cc" $np genoqc "${qc[@]}" --mode 1
read -r _ kept_markers kept_persons <"${rdir}cc.dims.txt" || fail "genoqc mode 1 cc" "no cc.dims.txt"
step "genoqc mode 2 cc" 1 genoqc "${qc[@]}" --mode 2
qc_args qt qt s
step "genoqc mode 1 qt" $np genoqc "${qc[@]}" --mode 1
step "genoqc mode 2 qt" 1 genoqc "${qc[@]}" --mode 2
qc_args qi qt i
step "genoqc mode 1 qi" $np genoqc "${qc[@]}" --mode 1
step "genoqc mode 2 qi" 1 genoqc "${qc[@]}" --mode 2
# The serial alternative to mode 1 (no mpirun), then mode 2 as usual.
qc_args ci cc i
serial "genoqcsingle ci" genoqcsingle "${qc[@]}" --mode 1 --ldir "$ldir" --rdir "$rdir"
step "genoqc mode 2 ci" 1 genoqc "${qc[@]}" --mode 2
for id in ap st gttrend gtallelic gtgeno gtdom gtrec or; do clone cc "$id"; done

# --- single-marker tests ---------------------------------------------------
# work <id>: the work-file options of a marker-major run id.
work() {
  w=(--id "$1" --bmap "$rdir$1.bmap.dat" --samples "$rdir$1.samples.dat" --sped "$rdir$1.sped.dat")
}
work cc
step "allelictest" $np allelictest "${w[@]}" --perm "${rdir}cc.perm.dat"
step "allelictest merge" 1 allelictest --merge --id cc --sort-by P

work ap
step "allelictestperm" $np allelictestperm "${w[@]}" --nperm "$nperm"
step "allelictestperm merge" 1 allelictestperm --merge --id ap --sort-by P

# stratabuild replaces the run's permutation table by one that keeps every
# person within its site.
serial "stratabuild" stratabuild --id st --covar "$study.phe" --covar-name site --include-missing --nperm "$nperm" \
  --ldir "$ldir" --rdir "$rdir"
work st
strata=("${w[@]}" --perm "${rdir}st.perm.dat" --sol "${rdir}st.sol.dat")
step "stratatest" $np stratatest "${strata[@]}"
step "stratatest merge" 1 stratatest "${strata[@]}" --merge --sort-by P

work qt
step "quanttest" $np quanttest "${w[@]}" --perm "${rdir}qt.perm.dat"
step "quanttest merge" 1 quanttest --merge --id qt --sort-by P

for model in trend allelic geno dom rec; do
  case $model in
    trend) flag=--trend ;; allelic) flag=--allelic ;; geno) flag=--genotypic ;;
    dom) flag=--dominant ;; rec) flag=--recessive ;;
  esac
  work "gt$model"
  step "genotypetests $flag" $np genotypetests "${w[@]}" --perm "${rdir}gt$model.perm.dat" "$flag"
  step "genotypetests merge $model" 1 genotypetests --merge --id "gt$model" --sort-by P
done

# --- export ----------------------------------------------------------------
top=$(awk -F, 'NR == 2 { print $3 }' "${rdir}cc.assoc.csv")
[ -n "$top" ] || fail "windowexport" "no top marker in cc.assoc.csv"
# The import's unfiltered map and genotypes (genoqc mode 2 writes filtered
# ones under the prepared ids); the outputs stay in the local directory.
serial "windowexport $top" windowexport --bmap "${rdir}study.bmap.dat" --bped "${rdir}study.bped.dat" \
  --founders "${rdir}study.ff.dat" --id ld --snp "$top" --ld-window 5 --ldir "$ldir" --rdir "$rdir"
serial "cellclean" cellclean "$work/input/ld_matrix.txt"

# --- pair scans and pair merges --------------------------------------------
# pair_road <program> <join program> <scan id> <join id> <genotype option> [--with-coefficient]
pair_road() {
  local program=$1 join=$2 id=$3 jid=$4 geno=$5 coef=${6:-}
  local files=(--id "$id" --bmap "$rdir$id.bmap.dat" --samples "$rdir$id.samples.dat" "$geno" "$rdir$id${geno/--/.}.dat")
  step "$program mode 1" $np "$program" "${files[@]}" --mode 1
  # The merge's per-rank files from mode 1's results, before mode 2
  # consumes them; the map too, which the closing modes delete.
  helper "make_pair_ranks scan $jid" "$build/examples/make_pair_ranks" scan --rdir "$rdir" --scan-id "$id" \
    --join-id "$jid" --epi_alpha1 "$alpha" $coef
  cp "$rdir$id.bmap.dat" "$rdir$jid.bmap.dat" || fail "copy the map of $id"
  serial "$join" "$join" --id "$jid" --bmap "$rdir$jid.bmap.dat" --ldir "$ldir" --rdir "$rdir"
  step "$program mode 2" 1 "$program" --id "$id" --bmap "$rdir$id.bmap.dat" --mode 2 --epi_alpha1 "$alpha"
  clone "$id" "${id}p"
  step "$program mode 3" 1 "$program" --id "$id" --bmap "$rdir$id.bmap.dat" --mode 3 --sort-by P
  local pfiles=(--id "${id}p" --bmap "$rdir${id}p.bmap.dat" --samples "$rdir${id}p.samples.dat"
    "$geno" "$rdir${id}p${geno/--/.}.dat")
  step "$program mode 4" $np "$program" "${pfiles[@]}" --mode 4 --nperm "$pair_nperm"
  helper "make_pair_ranks perm $jid" "$build/examples/make_pair_ranks" perm --rdir "$rdir" --scan-id "${id}p" \
    --join-id "$jid" --bmap "$rdir$jid.bmap.dat"
  step "$program mode 5" 1 "$program" --id "${id}p" --bmap "$rdir${id}p.bmap.dat" --mode 5 --sort-by P
  serial "$join --permuted" "$join" --id "$jid" --bmap "$rdir$jid.bmap.dat" --permuted --ldir "$ldir" --rdir "$rdir"
}
pair_road pairscanlinear pairjoinlinear qi jl --iped --with-coefficient
pair_road pairscanlogit pairjoinlogit ci jg --iped
pair_road pairscanratio pairjoinratio or jr --sped

finished=$(date +%s.%N)
echo
awk -v a="$started" -v b="$finished" 'BEGIN { printf "all 17 programs ran in %.0f s; ", b - a }'
echo "quality control kept $kept_markers of $markers markers and $kept_persons of $persons persons"
echo "planted in the study ($study.truth.txt):"
sed 's/^/  /' "$study.truth.txt"
show_table "allelictest, sorted by P" "${rdir}cc.assoc.csv"
show_table "allelictestperm, sorted by P" "${rdir}ap.assoc.csv"
show_table "stratatest (strata: site), sorted by P" "${rdir}st.cmh.csv"
show_table "quanttest, sorted by P" "${rdir}qt.assoc.csv"
for model in trend allelic geno dom rec; do
  show_table "genotypetests $model, sorted by P" "${rdir}gt$model.model.csv"
done
show_table "windowexport around $top: marker list" "${ldir}ld.smap.txt" 20
show_table "windowexport: transposed genotypes (.tped; .tfam and .gphe.dat beside it)" "${ldir}ld.tped" 2
show_table "cellclean: $work/input/ld_matrix.txt rewritten" "$work/input/ld_matrix.txt.2" 6
for scan in "pairscanlinear qi" "pairscanlogit ci" "pairscanratio or"; do
  set -- $scan
  show_table "$1 modes 1-2-3, sorted by P" "$rdir$2.fepi.csv"
  show_table "$1 modes 1-2-4-5, sorted by P" "$rdir${2}p.fepi.csv"
done
for join in "pairjoinlinear jl" "pairjoinlogit jg" "pairjoinratio jr"; do
  set -- $join
  show_table "$1 best partners (permuted run)" "$rdir$2.fbepi.csv"
  show_table "$1 pairs (permuted run), sorted by EMP1" "$rdir$2.fepi.csv"
done
echo
echo "import summary: ${rdir}study.summary.txt; step logs: $work/logs; command lines: $commands"

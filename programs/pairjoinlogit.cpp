// pairjoinlogit: joins the per-rank pair files of a logistic pair scan into
// the whole-run pair file and best-partner tables, or with --permuted adds
// the permutation counts and publishes the final tables.

#include "pairmerge/pair_merge.h"

int main(int argc, char** argv) { return gwas::pairmerge::merge_pair_results_logistic(argc, argv); }

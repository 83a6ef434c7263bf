// cellclean: a text matrix rewritten with equal rows and "NA" for '#' cells.
#include "export/matrix.h"

int main(int argc, char** argv) { return gwas::exporting::run_matrix_na_rewrite(argc, argv); }

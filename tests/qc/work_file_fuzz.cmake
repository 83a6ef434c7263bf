gwas_add_gtest(work_file_fuzz_test SOURCES work_file_fuzz_test.cpp
  LIBS gwas_qc gwas_association gwas_pairscan)

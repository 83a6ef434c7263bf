gwas_add_gtest(option_numbers_test SOURCES option_numbers_test.cpp
  LIBS gwas_qc gwas_association gwas_pairscan gwas_export)

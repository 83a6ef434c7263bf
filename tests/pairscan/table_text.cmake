gwas_add_gtest(pairscan_table_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/table_text_test.cpp LIBS gwas_pairscan)

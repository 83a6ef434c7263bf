gwas_add_gtest(pairscan_logistic_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/logistic_model_test.cpp LIBS gwas_pairscan)

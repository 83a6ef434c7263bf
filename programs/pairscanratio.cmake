add_executable(pairscanratio ${CMAKE_CURRENT_SOURCE_DIR}/pairscanratio.cpp)
target_link_libraries(pairscanratio PRIVATE gwas_pairscan gwas_flags)

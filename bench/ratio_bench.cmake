add_executable(ratio_bench ${CMAKE_CURRENT_SOURCE_DIR}/ratio_bench.cpp)
target_link_libraries(ratio_bench PRIVATE gwas_pairscan gwas_flags)
add_dependencies(ratio_bench pairscanratio)

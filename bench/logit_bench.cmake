add_executable(logit_bench ${CMAKE_CURRENT_SOURCE_DIR}/logit_bench.cpp)
target_link_libraries(logit_bench PRIVATE gwas_pairscan gwas_flags)
add_dependencies(logit_bench pairscanlogit)

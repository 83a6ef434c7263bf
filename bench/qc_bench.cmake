add_executable(qc_bench ${CMAKE_CURRENT_SOURCE_DIR}/qc_bench.cpp)
target_link_libraries(qc_bench PRIVATE gwas_common gwas_flags)
add_dependencies(qc_bench genoqc)

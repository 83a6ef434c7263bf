add_executable(strata_bench ${CMAKE_CURRENT_SOURCE_DIR}/strata_bench.cpp)
target_link_libraries(strata_bench PRIVATE gwas_association gwas_flags)
target_compile_definitions(strata_bench PRIVATE
  GWAS_BENCH_BIN_DIR="${CMAKE_BINARY_DIR}/programs" GWAS_BENCH_MPIRUN="${CMAKE_SOURCE_DIR}/scripts/mpirun.sh")
add_dependencies(strata_bench stratatest)

add_executable(genotype_bench ${CMAKE_CURRENT_SOURCE_DIR}/genotype_bench.cpp)
target_link_libraries(genotype_bench PRIVATE gwas_association gwas_flags)
target_compile_definitions(genotype_bench PRIVATE
  GWAS_BENCH_BIN_DIR="${CMAKE_BINARY_DIR}/programs" GWAS_BENCH_MPIRUN="${CMAKE_SOURCE_DIR}/scripts/mpirun.sh")
add_dependencies(genotype_bench genotypetests)

add_executable(allelic_bench ${CMAKE_CURRENT_SOURCE_DIR}/allelic_bench.cpp)
target_link_libraries(allelic_bench PRIVATE gwas_association gwas_flags)
target_compile_definitions(allelic_bench PRIVATE
  GWAS_BENCH_BIN_DIR="${CMAKE_BINARY_DIR}/programs" GWAS_BENCH_MPIRUN="${CMAKE_SOURCE_DIR}/scripts/mpirun.sh")
add_dependencies(allelic_bench allelictest allelictestperm)

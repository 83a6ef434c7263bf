add_executable(quant_bench ${CMAKE_CURRENT_SOURCE_DIR}/quant_bench.cpp)
target_link_libraries(quant_bench PRIVATE gwas_association gwas_flags)

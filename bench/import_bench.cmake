add_executable(import_bench ${CMAKE_CURRENT_SOURCE_DIR}/import_bench.cpp)
target_link_libraries(import_bench PRIVATE gwas_import gwas_flags)
add_dependencies(import_bench genoimport make_study)

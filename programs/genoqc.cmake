add_executable(genoqc ${CMAKE_CURRENT_SOURCE_DIR}/genoqc.cpp)
target_link_libraries(genoqc PRIVATE gwas_qc gwas_flags)

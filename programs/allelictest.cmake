add_executable(allelictest ${CMAKE_CURRENT_SOURCE_DIR}/allelictest.cpp)
target_link_libraries(allelictest PRIVATE gwas_association gwas_flags)

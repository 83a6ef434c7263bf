add_executable(quanttest ${CMAKE_CURRENT_SOURCE_DIR}/quanttest.cpp)
target_link_libraries(quanttest PRIVATE gwas_association gwas_flags)

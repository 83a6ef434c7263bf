add_executable(stratatest ${CMAKE_CURRENT_SOURCE_DIR}/stratatest.cpp)
target_link_libraries(stratatest PRIVATE gwas_association gwas_flags)

add_executable(stratabuild ${CMAKE_CURRENT_SOURCE_DIR}/stratabuild.cpp)
target_link_libraries(stratabuild PRIVATE gwas_qc gwas_flags)

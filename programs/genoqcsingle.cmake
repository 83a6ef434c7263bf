add_executable(genoqcsingle ${CMAKE_CURRENT_SOURCE_DIR}/genoqcsingle.cpp)
target_link_libraries(genoqcsingle PRIVATE gwas_qc gwas_flags)

add_executable(genoimport ${CMAKE_CURRENT_SOURCE_DIR}/genoimport.cpp)
target_link_libraries(genoimport PRIVATE gwas_import gwas_flags)

add_executable(cellclean ${CMAKE_CURRENT_SOURCE_DIR}/cellclean.cpp)
target_link_libraries(cellclean PRIVATE gwas_export gwas_flags)

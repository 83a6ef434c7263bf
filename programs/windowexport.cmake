add_executable(windowexport ${CMAKE_CURRENT_SOURCE_DIR}/windowexport.cpp)
target_link_libraries(windowexport PRIVATE gwas_export gwas_flags)

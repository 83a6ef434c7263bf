add_executable(pairjoinratio ${CMAKE_CURRENT_SOURCE_DIR}/pairjoinratio.cpp)
target_link_libraries(pairjoinratio PRIVATE gwas_pairmerge gwas_flags)

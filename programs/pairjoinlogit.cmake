add_executable(pairjoinlogit ${CMAKE_CURRENT_SOURCE_DIR}/pairjoinlogit.cpp)
target_link_libraries(pairjoinlogit PRIVATE gwas_pairmerge gwas_flags)

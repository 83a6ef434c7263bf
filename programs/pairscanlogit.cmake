add_executable(pairscanlogit ${CMAKE_CURRENT_SOURCE_DIR}/pairscanlogit.cpp)
target_link_libraries(pairscanlogit PRIVATE gwas_pairscan gwas_flags)

# Tokenising a large MIF against reading it character by character.
zel_bench(bench_mifc_lex SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mifc_lex_bench.cpp LIBS zel_miflex)

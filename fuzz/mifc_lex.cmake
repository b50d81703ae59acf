# Arbitrary bytes into the MIF lexer.
zel_fuzz(fuzz_mifc_lex SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mifc_lex_fuzz.cpp LIBS zel_miflex)

# Arbitrary bytes into the MIF lexer.
zel_fuzz(fuzz_mifc_lex SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mifc_lex_fuzz.cpp LIBS zel_miflex)
# The block fast path against the character-at-a-time scanner on the same text.
zel_fuzz(fuzz_mifc_lex_paths SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mifc_lex_paths_fuzz.cpp LIBS zel_miflex)

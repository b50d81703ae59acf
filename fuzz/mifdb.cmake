# The MIF database opened on arbitrary bytes and walked in full.
zel_fuzz(mifdb_open_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/mifdb_open_fuzz.cpp LIBS zel_mifdb)

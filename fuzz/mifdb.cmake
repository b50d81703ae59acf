# The MIF database opened on arbitrary bytes and walked in full.
zel_fuzz(mifdb_open_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/mifdb_open_fuzz.cpp LIBS zel_mifdb)
# A journal of arbitrary bytes rolled back into a sound database by the service's open.
zel_fuzz(mifdb_journal_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/mifdb_journal_fuzz.cpp LIBS zel_mifdb)

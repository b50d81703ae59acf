# Arbitrary bytes and mutated MIF files through mif_install against a scratch
# database (seed corpus: examples/mifs, dictionary: fuzz/mifc_install.dict).
zel_fuzz(mifc_install_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/mifc_install_fuzz.cpp LIBS zel_mifc)

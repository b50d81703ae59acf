# zel_mifc: the MIF grammar, attributes, tables, commit and mif_install, on top
# of the lexer library and the database.
add_library(zel_mifc STATIC
    ${CMAKE_CURRENT_LIST_DIR}/mif_model.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mif_grammar.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mif_attr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mif_table.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mif_commit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mif_install.cpp
)
target_include_directories(zel_mifc PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(zel_mifc PUBLIC zel_miflex zel_mifdb zel_base)

file(GLOB MIFC_GRAMMAR_TESTS CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_LIST_DIR}/tests/grammar_*.cpp
     ${CMAKE_CURRENT_LIST_DIR}/tests/install_*.cpp)
if(MIFC_GRAMMAR_TESTS)
  zel_test(mifc_test SOURCES ${MIFC_GRAMMAR_TESTS} LIBS zel_mifc)
endif()
if(TARGET mifc_test)
  # The dmi check tests run the tool itself.
  add_dependencies(mifc_test dmi)
endif()

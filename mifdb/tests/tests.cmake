zel_test(mifdb_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/pf_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/model_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/robust_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/dmi_db_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/index_test.cpp
  LIBS zel_mifdb)

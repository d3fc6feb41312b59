# ./test runs every fuzz target for a few seconds over its committed seeds.
# The targets need clang; scripts/fuzz builds them in a folder of this build.
find_program(WENDRICK_CLANGXX NAMES clang++ clang++-14)
if(WENDRICK_CLANGXX)
  add_test(NAME fuzz_smoke COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts/fuzz 3)
  set_tests_properties(fuzz_smoke PROPERTIES
    ENVIRONMENT "WENDRICK_FUZZ_BUILD=${CMAKE_BINARY_DIR}/fuzz-build;CXX=${WENDRICK_CLANGXX}"
    TIMEOUT 900)
else()
  message(STATUS "clang++ not found: the fuzz smoke test is left out")
endif()

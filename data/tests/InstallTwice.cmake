# Installs the build tree BUILD_DIR into a fresh PREFIX twice, with the
# installed Setup.txt edited in between, and checks the programs, the data
# folder and that neither the edit nor the results database was overwritten.
# Run by CTest (install_rules) after the build.
if(NOT BUILD_DIR OR NOT PREFIX)
  message(FATAL_ERROR "InstallTwice.cmake needs -DBUILD_DIR=... and -DPREFIX=...")
endif()
file(REMOVE_RECURSE ${PREFIX})

function(install_once)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install ${BUILD_DIR} --prefix ${PREFIX} failed (${rc}):\n${out}\n${err}")
  endif()
endfunction()

function(expect_file path)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "${path} was not installed")
  endif()
endfunction()

install_once()
foreach(program wendrick3 wendrick4 plotrun wendrick-export wendrick-monitor)
  expect_file(${PREFIX}/bin/${program})
  execute_process(COMMAND test -x ${PREFIX}/bin/${program} RESULT_VARIABLE notExecutable)
  if(notExecutable)
    message(FATAL_ERROR "${PREFIX}/bin/${program} is not executable")
  endif()
endforeach()
expect_file(${PREFIX}/bin/data/Setup.txt)
expect_file(${PREFIX}/bin/data/Lorvane.mdb)

# A user edits the installed setup; the results database gets a marker.
set(edit "' edited after the first install\r\n")
file(APPEND ${PREFIX}/bin/data/Setup.txt "${edit}")
file(READ ${PREFIX}/bin/data/Setup.txt editedSetup)
file(APPEND ${PREFIX}/bin/data/Lorvane.mdb "marker")
file(SHA256 ${PREFIX}/bin/data/Lorvane.mdb databaseBefore)

install_once()
file(READ ${PREFIX}/bin/data/Setup.txt setupAfter)
if(NOT setupAfter STREQUAL editedSetup)
  message(FATAL_ERROR "the second install overwrote the edited ${PREFIX}/bin/data/Setup.txt")
endif()
file(SHA256 ${PREFIX}/bin/data/Lorvane.mdb databaseAfter)
if(NOT databaseAfter STREQUAL databaseBefore)
  message(FATAL_ERROR "the second install overwrote ${PREFIX}/bin/data/Lorvane.mdb")
endif()
foreach(program wendrick3 wendrick4 plotrun wendrick-export wendrick-monitor)
  expect_file(${PREFIX}/bin/${program})
endforeach()

file(REMOVE_RECURSE ${PREFIX})
message(STATUS "install twice into ${PREFIX}: programs, data folder and the user's edits are in place")

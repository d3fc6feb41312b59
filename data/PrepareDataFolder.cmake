# Creates DST (the data folder beside the programs) and copies the default
# Setup.txt into it only when none is there yet. With CREATE_DB (the path of
# the CreateResultsDatabase tool) it also creates the results database
# Lorvane.mdb from its schema when the file is missing; an existing database
# is never touched.
file(MAKE_DIRECTORY ${DST})
if(NOT EXISTS ${DST}/Setup.txt)
  file(COPY ${SRC}/Setup.txt DESTINATION ${DST})
endif()
if(CREATE_DB AND NOT EXISTS ${DST}/Lorvane.mdb)
  execute_process(COMMAND ${CREATE_DB} ${SRC}/Lorvane.sql ${DST}/Lorvane.mdb RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Could not create ${DST}/Lorvane.mdb from ${SRC}/Lorvane.sql")
  endif()
endif()

# Creates DST (the data folder beside the programs) and copies the default
# Setup.txt into it only when none is there yet.
file(MAKE_DIRECTORY ${DST})
if(NOT EXISTS ${DST}/Setup.txt)
  file(COPY ${SRC}/Setup.txt DESTINATION ${DST})
endif()

# Lays out the portable folder Quillmend/ from the program folder and zips it:
#   cmake -DAPP_DIR=... -DSTAGE_DIR=... -DZIP=... -P package_portable.cmake
# Taken: the executables (not the build's own tools), the libraries, data/ and assets/.
file(REMOVE_RECURSE "${STAGE_DIR}")
file(MAKE_DIRECTORY "${STAGE_DIR}/Quillmend")
file(GLOB programs "${APP_DIR}/*.exe" "${APP_DIR}/*.dll")
foreach(program ${programs})
  get_filename_component(name "${program}" NAME)
  if(NOT name MATCHES "^quillmend-gen")
    file(COPY "${program}" DESTINATION "${STAGE_DIR}/Quillmend")
  endif()
endforeach()
foreach(folder data assets)
  if(EXISTS "${APP_DIR}/${folder}")
    file(COPY "${APP_DIR}/${folder}" DESTINATION "${STAGE_DIR}/Quillmend")
  endif()
endforeach()
file(REMOVE "${ZIP}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${ZIP}" --format=zip Quillmend
  WORKING_DIRECTORY "${STAGE_DIR}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot zip the portable folder: ${result}")
endif()

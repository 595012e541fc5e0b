# velmo-agent.exe as the server delivers it: stripped when that leaves at
# least MIN_BYTES, otherwise as linked, with its debug information. Never
# padded.
#   cmake -DIN=linked.exe -DOUT=dist.exe -DSTRIP=strip -DMIN_BYTES=N -P dist.cmake
get_filename_component(out_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
execute_process(COMMAND "${STRIP}" -o "${OUT}" "${IN}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "strip ${IN}: exit ${rc}")
endif()
file(SIZE "${OUT}" stripped)
if(stripped LESS MIN_BYTES)
  file(COPY_FILE "${IN}" "${OUT}")
  file(SIZE "${OUT}" kept)
  if(kept LESS MIN_BYTES)
    message(FATAL_ERROR "velmo-agent.exe is ${kept} bytes even with debug information; the installer takes no less than ${MIN_BYTES}")
  endif()
  message(STATUS "velmo-agent.exe delivered with debug information: ${kept} bytes (stripped: ${stripped})")
else()
  message(STATUS "velmo-agent.exe delivered stripped: ${stripped} bytes")
endif()

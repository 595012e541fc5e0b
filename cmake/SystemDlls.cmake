# System DLLs for the Windows programs. The few that every window needs are
# imported as usual; every other one is delay-loaded: it is mapped on the
# first call into it, from the system folder only (src/win/system_dll.cpp),
# so a program opens its window without paying for the DLLs that only later
# work needs, and no DLL of that name next to the program or in the current
# folder is ever taken instead.
#
#   velmo_system_dlls(<target> PUBLIC|PRIVATE|INTERFACE <dll>...)
#
# names DLLs as target_link_libraries does (ole32, winhttp ...). The
# delay-load import libraries are made from MinGW's own import libraries with
# dlltool when the tree is configured.

# Loaded at start-up anyway (the window, the C runtime, the loader itself).
set(VELMO_STARTUP_DLLS advapi32 comctl32 gdi32 kernel32 msvcrt ntdll user32)

function(velmo_system_dlls target scope)
  foreach(dll IN LISTS ARGN)
    string(TOLOWER "${dll}" dll)
    if(NOT WIN32 OR dll IN_LIST VELMO_STARTUP_DLLS)
      target_link_libraries(${target} ${scope} ${dll})
    else()
      _velmo_delayed_dll(${dll})
      target_link_libraries(${target} ${scope} velmo_delayed_${dll})
    endif()
  endforeach()
endfunction()

# velmo_delayed_<dll>: the delay-load import library of one DLL, with the
# loader hook that keeps it to the system folder.
function(_velmo_delayed_dll dll)
  if(TARGET velmo_delayed_${dll})
    return()
  endif()
  find_library(VELMO_IMPLIB_${dll} NAMES ${dll} NO_CACHE REQUIRED)
  set(implib "${VELMO_IMPLIB_${dll}}")
  set(dir "${CMAKE_BINARY_DIR}/delayload")
  set(out "${dir}/lib${dll}-delay.a")
  if(NOT EXISTS "${out}" OR "${implib}" IS_NEWER_THAN "${out}")
    file(MAKE_DIRECTORY "${dir}")
    # The DLL's own file name, as the import library records it.
    execute_process(COMMAND ${CMAKE_DLLTOOL} --identify "${implib}"
                    OUTPUT_VARIABLE dllname OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR dllname STREQUAL "")
      message(FATAL_ERROR "${implib} is not an import library of one DLL")
    endif()
    # Its functions: an import library defines both NAME (the call thunk) and
    # __imp_NAME for each; data exports have no thunk and cannot be delayed.
    execute_process(COMMAND ${CMAKE_NM} -g --defined-only "${implib}"
                    OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot list the symbols of ${implib}")
    endif()
    string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_][A-Za-z0-9_@?$]*" thunks "${symbols}")
    set(def "LIBRARY \"${dllname}\"\nEXPORTS\n")
    foreach(t IN LISTS thunks)
      string(REGEX REPLACE "^[0-9a-f]+ T " "" name "${t}")
      string(FIND "${symbols}" " I __imp_${name}\n" has_imp)
      if(NOT has_imp EQUAL -1)
        string(APPEND def "${name}\n")
      endif()
    endforeach()
    file(WRITE "${dir}/${dll}.def" "${def}")
    # Run in its folder: dlltool names the library's symbols after the path.
    execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${dll}.def --dllname "${dllname}"
                            --output-delaylib lib${dll}-delay.a
                    WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dlltool could not make ${out}: ${err}")
    endif()
  endif()
  add_library(velmo_delayed_${dll} INTERFACE)
  target_link_libraries(velmo_delayed_${dll} INTERFACE "${out}" velmo_system_dll)
endfunction()

# Header-only libraries from Debian's packages. For the cross build /usr/include
# cannot be put on the include path (glibc headers would shadow MinGW's), so only
# the library folders are linked into a private include tree.
set(VELMO_THIRDPARTY_INCLUDE "${CMAKE_BINARY_DIR}/thirdparty/include")
file(MAKE_DIRECTORY "${VELMO_THIRDPARTY_INCLUDE}")
foreach(dir nlohmann stb)
  if(NOT EXISTS "/usr/include/${dir}")
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/bootstrap.sh")
  endif()
  if(NOT EXISTS "${VELMO_THIRDPARTY_INCLUDE}/${dir}")
    file(CREATE_LINK "/usr/include/${dir}" "${VELMO_THIRDPARTY_INCLUDE}/${dir}" SYMBOLIC)
  endif()
endforeach()
add_library(thirdparty_headers INTERFACE)
target_include_directories(thirdparty_headers SYSTEM INTERFACE "${VELMO_THIRDPARTY_INCLUDE}")

# GoogleTest from Debian's sources, built with whichever compiler this tree uses.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

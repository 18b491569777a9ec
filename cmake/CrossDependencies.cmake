# Third-party libraries of the Windows cross-build (cmake/mingw-w64.cmake).
# Debian has no mingw builds of them, and find_package in the toolchain's
# find-root mode does not see Debian's header-only packages, so:
#   SQLite   its official single-file source, fetched and checked by
#            scripts/fetch-sqlite.sh into a cache outside git, built here;
#   json, CLI11, fmt   Debian's headers through a folder of symlinks (putting
#            /usr/include itself on the path would mix the host's C library
#            headers into the build); fmt header-only;
#   GoogleTest  Debian's source in /usr/src/googletest.

# SQLite -----------------------------------------------------------------------
set(MAV_SQLITE_DIR "${PROJECT_SOURCE_DIR}/build/third_party/sqlite-3.52.0"
    CACHE PATH "Folder holding the checked SQLite amalgamation (sqlite3.c, sqlite3.h)")
# The script checks the pinned hashes and only downloads when they do not match.
execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/fetch-sqlite.sh" "${MAV_SQLITE_DIR}"
                RESULT_VARIABLE mav_sqlite_rc)
if(NOT mav_sqlite_rc EQUAL 0)
  message(FATAL_ERROR "Failed to get the SQLite amalgamation (scripts/fetch-sqlite.sh)")
endif()
add_library(mav_sqlite3 STATIC "${MAV_SQLITE_DIR}/sqlite3.c")
target_include_directories(mav_sqlite3 SYSTEM PUBLIC "${MAV_SQLITE_DIR}")
target_compile_definitions(mav_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
add_library(mav::sqlite ALIAS mav_sqlite3)

# Header-only libraries ----------------------------------------------------------
set(mav_cross_include "${CMAKE_BINARY_DIR}/cross-include")
file(MAKE_DIRECTORY "${mav_cross_include}")
foreach(dir nlohmann CLI fmt)
  if(NOT EXISTS "/usr/include/${dir}")
    message(FATAL_ERROR "/usr/include/${dir} is missing (scripts/install-deps.sh windows)")
  endif()
  file(CREATE_LINK "/usr/include/${dir}" "${mav_cross_include}/${dir}" SYMBOLIC)
endforeach()

add_library(mav_cross_json INTERFACE)
target_include_directories(mav_cross_json SYSTEM INTERFACE "${mav_cross_include}")
add_library(mav::json ALIAS mav_cross_json)

add_library(mav_cross_cli11 INTERFACE)
target_include_directories(mav_cross_cli11 SYSTEM INTERFACE "${mav_cross_include}")
add_library(mav::cli11 ALIAS mav_cross_cli11)

add_library(mav_cross_fmt INTERFACE)
target_include_directories(mav_cross_fmt SYSTEM INTERFACE "${mav_cross_include}")
target_compile_definitions(mav_cross_fmt INTERFACE FMT_HEADER_ONLY)
add_library(mav::fmt ALIAS mav_cross_fmt)

# GoogleTest ---------------------------------------------------------------------
if(MAV_BUILD_TESTS OR MAV_BUILD_SCENARIOS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  add_library(mav_cross_gtest INTERFACE)
  target_link_libraries(mav_cross_gtest INTERFACE gtest gmock)
  add_library(mav::gtest ALIAS mav_cross_gtest)
endif()

# Google Benchmark has no Windows build here; the benchmarks stay native only.
if(MAV_BUILD_BENCH)
  message(STATUS "Benchmarks are not built for Windows")
  set(MAV_BUILD_BENCH OFF)
endif()

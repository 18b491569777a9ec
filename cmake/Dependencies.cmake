# Resolves the third-party libraries as imported targets named mav::*, from
# Debian's packages on a native build and from header-only or vendored sources
# on the Windows cross-build.
find_package(Threads REQUIRED)

if(NOT CMAKE_CROSSCOMPILING)
  find_package(SQLite3 REQUIRED)
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(fmt REQUIRED)
  find_package(CLI11 REQUIRED)
  add_library(mav::json ALIAS nlohmann_json::nlohmann_json)
  if(MAV_STATIC_YALO)
    # Linked into the executable: SQLite from Debian's archive of the same
    # build as its shared library, and fmt, which Debian ships as a shared
    # library and headers only, compiled in from its header-only form. The
    # linker's warning about dlopen comes from SQLite's loading of
    # extensions, which yalo never enables.
    find_library(MAV_SQLITE_ARCHIVE NAMES libsqlite3.a REQUIRED)
    add_library(mav_sqlite_archive STATIC IMPORTED)
    set_target_properties(mav_sqlite_archive PROPERTIES
      IMPORTED_LOCATION ${MAV_SQLITE_ARCHIVE}
      INTERFACE_INCLUDE_DIRECTORIES "${SQLite3_INCLUDE_DIRS}"
      INTERFACE_LINK_LIBRARIES "Threads::Threads;m;${CMAKE_DL_LIBS}")
    add_library(mav::sqlite ALIAS mav_sqlite_archive)
    add_library(mav::fmt ALIAS fmt::fmt-header-only)
  else()
    add_library(mav::sqlite ALIAS SQLite::SQLite3)
    add_library(mav::fmt ALIAS fmt::fmt)
  endif()
  add_library(mav::cli11 ALIAS CLI11::CLI11)
  if(MAV_BUILD_TESTS OR MAV_BUILD_SCENARIOS)
    find_package(GTest REQUIRED)
    add_library(mav::gtest INTERFACE IMPORTED)
    # The scenarios need GoogleTest alone (libgtest-dev); gmock comes with
    # the tests' packages.
    target_link_libraries(mav::gtest INTERFACE GTest::gtest)
    if(MAV_BUILD_TESTS)
      target_link_libraries(mav::gtest INTERFACE GTest::gmock)
    endif()
  endif()
  if(MAV_BUILD_BENCH)
    find_package(benchmark REQUIRED)
  endif()
else()
  include(${CMAKE_CURRENT_LIST_DIR}/CrossDependencies.cmake)
endif()

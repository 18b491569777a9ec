# Installing and packaging. `cmake --install` puts yalo under the prefix, with
# its man page on a native build; CPack (`make package`, `make
# package-windows`) packs the same into a Debian package of the native build
# and a .zip of the Windows build, which also carries the alarm scenarios
# (mid_iteration_alarm.exe). Only the component "yalo" is installed or packed.
include(GNUInstallDirs)

if(WIN32)
  install(TARGETS yalo RUNTIME DESTINATION . COMPONENT yalo)
  if(TARGET mid_iteration_alarm)
    install(TARGETS mid_iteration_alarm RUNTIME DESTINATION . COMPONENT yalo)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  install(TARGETS yalo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT yalo)
  # The man page, made from `yalo --help-all`.
  find_program(MAV_HELP2MAN help2man)
  if(MAV_HELP2MAN)
    set(mav_man_page ${CMAKE_CURRENT_BINARY_DIR}/yalo.1.gz)
    add_custom_command(
      OUTPUT ${mav_man_page}
      COMMAND ${MAV_HELP2MAN} --no-info --help-option=--help-all --version-string=${PROJECT_VERSION}
              --name "the mav agent runtime"
              --output yalo.1 $<TARGET_FILE:yalo>
      COMMAND gzip -9nf yalo.1
      DEPENDS yalo
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      VERBATIM)
    add_custom_target(yalo_man ALL DEPENDS ${mav_man_page})
    install(FILES ${mav_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT yalo)
  else()
    message(WARNING "help2man not found, so no man page (scripts/install-deps.sh package installs it)")
  endif()
  set(CPACK_GENERATOR DEB)
endif()

set(CPACK_PACKAGE_NAME mav)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "mav developers <mav@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "agent runtime for coding-assistant sessions (yalo)")
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};yalo;/")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Depends: from the shared libraries yalo links (dpkg-shlibdeps), none when
# it is linked statically (MAV_STATIC_YALO).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)

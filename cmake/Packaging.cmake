# The Debian package of the desktop program (`make package`):
#   /usr/bin/orvane-dataclient; its capture helper, which postinst makes
#   root:orvane-capture 0750 with cap_net_raw (the group's members capture);
#   the desktop entry, the AppStream metainfo and the logo as hicolor icons,
#   all under the id below. Library dependencies come from the binary.
# Only the install component "dataclient" goes into the package, so tools and
# tests never end up in it.
include(GNUInstallDirs)

set(ORV_APP_ID "com.orvanemarket.DataClient")
set(ORV_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(ORV_LOGO_SVG ${PROJECT_SOURCE_DIR}/frontend/assets/logo.svg)

# One version for the program and its package: the application's own.
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/src/app/app.h)
  return()
endif()
file(STRINGS ${PROJECT_SOURCE_DIR}/src/app/app.h orv_version_line
     REGEX "kVersion = \"[0-9]+\\.[0-9]+\\.[0-9]+\"")
if(orv_version_line MATCHES "\"([0-9]+\\.[0-9]+\\.[0-9]+)\"")
  set(ORV_APP_VERSION ${CMAKE_MATCH_1})
else()
  message(FATAL_ERROR "Packaging: no kVersion found in src/app/app.h")
endif()

set(CPACK_PACKAGE_NAME orvane-dataclient)
if(NOT TARGET orvane-dataclient)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/packaging ${CMAKE_BINARY_DIR}/tests/packaging)
  return()
endif()

# The 256 px icon is rendered from the logo at build time.
find_program(ORV_RSVG_CONVERT rsvg-convert)
set(orv_icon_png ${CMAKE_BINARY_DIR}/packaging/${ORV_APP_ID}.png)
if(ORV_RSVG_CONVERT)
  add_custom_command(OUTPUT ${orv_icon_png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND ${ORV_RSVG_CONVERT} --width 256 --height 256 --keep-aspect-ratio
            --output ${orv_icon_png} ${ORV_LOGO_SVG}
    DEPENDS ${ORV_LOGO_SVG}
    COMMENT "Rendering the 256 px icon"
    VERBATIM)
else()
  add_custom_command(OUTPUT ${orv_icon_png}
    COMMAND ${CMAKE_COMMAND} -E echo "rsvg-convert is missing: run scripts/install-deps.sh"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()
add_custom_target(orvane-icons ALL DEPENDS ${orv_icon_png})

set(orv_component dataclient)
install(TARGETS orvane-dataclient RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${orv_component})
# The window and tray module, loaded only where there is a display, from
# /usr/lib/orvane-dataclient beside /usr/bin.
if(TARGET orv_shell_gtk)
  install(TARGETS orv_shell_gtk LIBRARY DESTINATION lib/orvane-dataclient COMPONENT ${orv_component})
endif()
# The capture helper: 0750 in the package, so that until postinst has made it
# root:orvane-capture (and granted the capture right) no user but root runs it.
install(TARGETS orvane-capture RUNTIME DESTINATION lib/orvane-dataclient COMPONENT ${orv_component}
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
install(FILES ${ORV_PACKAGING_DIR}/${ORV_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT ${orv_component})
install(FILES ${ORV_PACKAGING_DIR}/${ORV_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT ${orv_component})
install(FILES ${ORV_LOGO_SVG} RENAME ${ORV_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT ${orv_component})
install(FILES ${orv_icon_png}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps COMPONENT ${orv_component})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VERSION ${ORV_APP_VERSION})
set(CPACK_PACKAGE_VENDOR "Orvane Market")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Orvane market data client")
set(CPACK_PACKAGE_DESCRIPTION
    "Runs beside the online game Orvane and listens passively to its network traffic: shares the market\n\
prices seen in the game with the Orvane Market website, keeps your own trades and mails (synchronised\n\
to your account after an optional sign-in) and shows live party, combat, gathering and loot views.")
set(CPACK_PACKAGE_CONTACT "Orvane Market developers <dev@orvane-market.example>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
# Install only the program's component of this build tree.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};${orv_component};/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # orvane-dataclient_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# setcap, and groupadd and usermod for postinst; xdg-open opens the browser
# for sign-in and updates.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin, passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${ORV_PACKAGING_DIR}/postinst ${ORV_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

# `cmake --build <dir> --target orvane-package` (what `make package` runs):
# the program and its icon, then the package, without building everything.
add_custom_target(orvane-package
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  DEPENDS orvane-dataclient orvane-icons
  USES_TERMINAL
  VERBATIM)
if(TARGET orv_shell_gtk)
  add_dependencies(orvane-package orv_shell_gtk)
endif()

add_subdirectory(${PROJECT_SOURCE_DIR}/tests/packaging ${CMAKE_BINARY_DIR}/tests/packaging)

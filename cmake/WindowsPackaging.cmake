# The Windows program's icon (rendered from the page's logo at build time and
# packed as a Windows icon) and version resource, and its NSIS installer:
#   cmake --build build-windows --target orvane-windows-package
# makes build-windows/package/orvane-dataclient-<version>-setup.exe.

file(STRINGS ${PROJECT_SOURCE_DIR}/src/app/app.h orv_version_line REGEX "kVersion = \"[0-9]+\\.[0-9]+\\.[0-9]+\"")
if(NOT orv_version_line MATCHES "\"(([0-9]+)\\.([0-9]+)\\.([0-9]+))\"")
  message(FATAL_ERROR "WindowsPackaging: no kVersion found in src/app/app.h")
endif()
set(ORV_APP_VERSION ${CMAKE_MATCH_1})
set(ORV_APP_VERSION_COMMAS "${CMAKE_MATCH_2},${CMAKE_MATCH_3},${CMAKE_MATCH_4},0")

set(ORV_LOGO_SVG ${PROJECT_SOURCE_DIR}/frontend/assets/logo.svg)
set(orv_win_pkg ${PROJECT_BINARY_DIR}/packaging)
set(ORV_WINDOWS_ICON ${orv_win_pkg}/orvane-dataclient.ico)
find_program(ORV_RSVG_CONVERT rsvg-convert REQUIRED)
set(orv_icon_cmds "")
set(orv_icon_parts "")
foreach(size 16 24 32 48 256)
  list(APPEND orv_icon_cmds COMMAND ${ORV_RSVG_CONVERT} --width ${size} --height ${size} --keep-aspect-ratio
       --output ${orv_win_pkg}/icon-${size}.png ${ORV_LOGO_SVG})
  list(APPEND orv_icon_parts ${size}:${orv_win_pkg}/icon-${size}.png)
endforeach()
add_custom_command(OUTPUT ${ORV_WINDOWS_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${orv_win_pkg}
  ${orv_icon_cmds}
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/png-to-ico.sh ${ORV_WINDOWS_ICON} ${orv_icon_parts}
  DEPENDS ${ORV_LOGO_SVG} ${PROJECT_SOURCE_DIR}/scripts/png-to-ico.sh
  COMMENT "Rendering the Windows icon"
  VERBATIM)

# Resource 1 is the icon (the program's and its tray icon).
file(GENERATE OUTPUT ${orv_win_pkg}/orvane-dataclient.rc CONTENT
"#include <winver.h>
1 ICON \"${ORV_WINDOWS_ICON}\"
VS_VERSION_INFO VERSIONINFO
FILEVERSION ${ORV_APP_VERSION_COMMAS}
PRODUCTVERSION ${ORV_APP_VERSION_COMMAS}
BEGIN
  BLOCK \"StringFileInfo\"
  BEGIN
    BLOCK \"040904b0\"
    BEGIN
      VALUE \"CompanyName\", \"Orvane Market\"
      VALUE \"FileDescription\", \"Orvane Market Data Client\"
      VALUE \"FileVersion\", \"${ORV_APP_VERSION}\"
      VALUE \"ProductName\", \"Orvane Market Data Client\"
      VALUE \"ProductVersion\", \"${ORV_APP_VERSION}\"
      VALUE \"OriginalFilename\", \"orvane-dataclient.exe\"
    END
  END
  BLOCK \"VarFileInfo\"
  BEGIN
    VALUE \"Translation\", 0x409, 1200
  END
END
")
add_custom_target(orvane-windows-icon DEPENDS ${ORV_WINDOWS_ICON})
set(ORV_WINDOWS_RESOURCES ${orv_win_pkg}/orvane-dataclient.rc)

function(orv_windows_installer)
  find_program(ORV_MAKENSIS makensis)
  set(setup ${PROJECT_BINARY_DIR}/package/orvane-dataclient-${ORV_APP_VERSION}-setup.exe)
  if(NOT ORV_MAKENSIS)
    add_custom_target(orvane-windows-package
      COMMAND ${CMAKE_COMMAND} -E echo "makensis is missing: run scripts/install-deps.sh --windows"
      COMMAND ${CMAKE_COMMAND} -E false VERBATIM)
    return()
  endif()
  add_custom_target(orvane-windows-package
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/package
    COMMAND ${ORV_MAKENSIS} -V2 -DVERSION=${ORV_APP_VERSION} -DSOURCE_EXE=$<TARGET_FILE:orvane-dataclient>
            -DICON=${ORV_WINDOWS_ICON} -DOUTFILE=${setup} ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi
    DEPENDS orvane-dataclient ${ORV_WINDOWS_ICON} ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi
    COMMENT "Building ${setup}"
    VERBATIM)
  set(ORV_WINDOWS_SETUP ${setup} PARENT_SCOPE)
endfunction()

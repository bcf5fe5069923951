# Installation and the Debian package: the app, the udev rule that lets the
# user at the seat open the Velmora without root, a desktop entry and an icon,
# the AppStream metainfo, the manual page, and the copyright file, changelog and
# installation guide.
# Only the app's own files are installed: sim/ and tests/ never ship.
include(GNUInstallDirs)

set(VELMORA_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(VELMORA_INSTALL_COMPONENT VelmoraUpdater)
set(VELMORA_PACKAGE_NAME velmora-updater)
set(VELMORA_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${VELMORA_PACKAGE_NAME})

# --- the installation guide ---------------------------------------------------
# The app's permission hint names the installed guide, which it finds from its
# own binary's folder by the relative place src/InstallGuide.cpp gives: that
# place and this install rule must agree, or an installed app's hint would
# name a file nobody has. It is docs/INSTALL.md under a name of its own:
# Debian keeps a package's INSTALL file for upstream build instructions, of no
# use once installed (lintian warns of one), and this is the user's guide to
# access, logs and what the app keeps.
set(VELMORA_INSTALL_GUIDE ${PROJECT_SOURCE_DIR}/docs/INSTALL.md)
set(VELMORA_INSTALLED_GUIDE_NAME user-guide.md)
set(_velmora_guide_source ${PROJECT_SOURCE_DIR}/src/InstallGuide.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_velmora_guide_source})
file(STRINGS ${_velmora_guide_source} _velmora_guide_line REGEX "kGuideFromBinDir = \"[^\"]*\"")
string(REGEX MATCH "\"([^\"]*)\"" _ "${_velmora_guide_line}")
file(RELATIVE_PATH _velmora_guide_from_bin /${CMAKE_INSTALL_BINDIR}
  /${VELMORA_DOC_DIR}/${VELMORA_INSTALLED_GUIDE_NAME})
if(NOT CMAKE_MATCH_1 STREQUAL _velmora_guide_from_bin)
  message(FATAL_ERROR "Packaging: the guide is installed at ${_velmora_guide_from_bin} from the binary's "
    "folder, but ${_velmora_guide_source} looks for it at \"${CMAKE_MATCH_1}\"")
endif()

# --- udev rule, from the vendor ID in src/DeviceIds.h ------------------------
# The rule is generated from the same constant the app matches on, so the two
# cannot drift; editing the header re-runs the configure step.
set(VELMORA_DEVICE_IDS ${PROJECT_SOURCE_DIR}/src/DeviceIds.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELMORA_DEVICE_IDS})
file(STRINGS ${VELMORA_DEVICE_IDS} _velmora_vid_line
  REGEX "kOrvelleVendorId[ \t]*=[ \t]*(0[xX][0-9a-fA-F]+|[0-9]+)")
list(LENGTH _velmora_vid_line _velmora_vid_count)
if(NOT _velmora_vid_count EQUAL 1)
  message(FATAL_ERROR "Packaging: expected one definition of kOrvelleVendorId in ${VELMORA_DEVICE_IDS}, "
    "found ${_velmora_vid_count}")
endif()
string(REGEX MATCH "kOrvelleVendorId[ \t]*=[ \t]*(0[xX][0-9a-fA-F]+|[0-9]+)" _ "${_velmora_vid_line}")
math(EXPR _velmora_vid "${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
if(_velmora_vid LESS_EQUAL 0 OR _velmora_vid GREATER 65535)
  message(FATAL_ERROR "Packaging: kOrvelleVendorId (${CMAKE_MATCH_1}) is not a USB vendor ID")
endif()
# sysfs writes idVendor as four lower-case hex digits.
string(REGEX REPLACE "^0x" "" _velmora_vid "${_velmora_vid}")
string(TOLOWER "${_velmora_vid}" _velmora_vid)
while(_velmora_vid MATCHES "^.?.?.?$")
  string(PREPEND _velmora_vid "0")
endwhile()
set(VELMORA_VENDOR_ID_HEX ${_velmora_vid})
# A USB modalias spells the same digits in upper case.
string(TOUPPER "${_velmora_vid}" VELMORA_VENDOR_ID_MODALIAS)

# Must sort before 73-seat-late.rules, where uaccess tags are acted on.
set(VELMORA_UDEV_RULE_NAME 70-orvelle-velmora.rules)
set(VELMORA_UDEV_RULE ${PROJECT_BINARY_DIR}/packaging/${VELMORA_UDEV_RULE_NAME})
configure_file(${VELMORA_PACKAGING_DIR}/70-orvelle-velmora.rules.in ${VELMORA_UDEV_RULE} @ONLY)

# udev reads <prefix>/lib/udev/rules.d for prefix /usr (the package) and never
# a multiarch libdir, so this is not CMAKE_INSTALL_LIBDIR. For a source install
# under /usr/local, pass -DVELMORA_UDEV_RULES_DIR=/etc/udev/rules.d.
set(VELMORA_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
  "Where the udev rule is installed (relative paths are under the install prefix)")

# --- AppStream metainfo, for software centres ----------------------------------
# The desktop entry's file name is the component ID with ".desktop".
set(VELMORA_APP_ID com.orvelle.VelmoraUpdater)
set(VELMORA_METAINFO ${PROJECT_BINARY_DIR}/packaging/${VELMORA_APP_ID}.metainfo.xml)
configure_file(${VELMORA_PACKAGING_DIR}/${VELMORA_APP_ID}.metainfo.xml.in ${VELMORA_METAINFO} @ONLY)

# --- changelog ------------------------------------------------------------------
# packaging/changelog is the package's history, in Debian's changelog format.
# The package is native (its version has no Debian revision), so the file is
# installed as changelog.gz, compressed at build time with gzip -9n: no file
# name and no time stamp in it, so that the same changelog gives the same bytes.
# Its top entry is the release being packaged: it must name this package and
# PROJECT_VERSION. Editing the changelog re-runs the configure step, as does
# editing the version in CMakeLists.txt, so a build never packages the two
# out of step.
set(VELMORA_CHANGELOG_SOURCE ${VELMORA_PACKAGING_DIR}/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELMORA_CHANGELOG_SOURCE})
file(READ ${VELMORA_CHANGELOG_SOURCE} _velmora_changelog)
string(REGEX MATCH "^[^\n]*" _velmora_changelog_top "${_velmora_changelog}")
# "package (version) distribution; urgency=...", on the file's first line.
if(NOT _velmora_changelog_top MATCHES "^([a-z0-9][a-z0-9.+-]*) \\(([^ ()]+)\\) [^;]+;")
  message(FATAL_ERROR "Packaging: the first line of ${VELMORA_CHANGELOG_SOURCE} is not the heading of "
    "a changelog entry (\"${VELMORA_PACKAGE_NAME} (${PROJECT_VERSION}) DIST; urgency=medium\"): "
    "\"${_velmora_changelog_top}\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VELMORA_PACKAGE_NAME)
  message(FATAL_ERROR "Packaging: the top entry of ${VELMORA_CHANGELOG_SOURCE} is for package "
    "\"${CMAKE_MATCH_1}\", not ${VELMORA_PACKAGE_NAME}")
endif()
if(NOT CMAKE_MATCH_2 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "Packaging: the top entry of ${VELMORA_CHANGELOG_SOURCE} is version "
    "${CMAKE_MATCH_2}, but the project's version (project() in CMakeLists.txt) is ${PROJECT_VERSION}: "
    "add an entry for ${PROJECT_VERSION} at the top of the changelog, or correct the version")
endif()

find_program(VELMORA_GZIP gzip REQUIRED)
set(VELMORA_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${VELMORA_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E copy ${VELMORA_CHANGELOG_SOURCE} ${PROJECT_BINARY_DIR}/packaging/changelog
  COMMAND ${VELMORA_GZIP} -9nf ${PROJECT_BINARY_DIR}/packaging/changelog
  DEPENDS ${VELMORA_CHANGELOG_SOURCE}
  COMMENT "Compressing packaging/changelog"
  VERBATIM)
add_custom_target(velmora_changelog ALL DEPENDS ${VELMORA_CHANGELOG})

# --- install ------------------------------------------------------------------
# Installing (and cpack, which installs first) takes what was built rather than
# building every target, tests included: build first, as docs/INSTALL.md says.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(TARGETS VelmoraUpdater
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT ${VELMORA_INSTALL_COMPONENT})
install(FILES ${VELMORA_UDEV_RULE}
  DESTINATION ${VELMORA_UDEV_RULES_DIR}
  COMPONENT ${VELMORA_INSTALL_COMPONENT})
install(FILES ${VELMORA_PACKAGING_DIR}/${VELMORA_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
  COMPONENT ${VELMORA_INSTALL_COMPONENT})
install(FILES ${VELMORA_METAINFO}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
  COMPONENT ${VELMORA_INSTALL_COMPONENT})
install(FILES ${VELMORA_MANPAGE}
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  COMPONENT ${VELMORA_INSTALL_COMPONENT})
install(FILES ${VELMORA_PACKAGING_DIR}/velmora-updater.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  COMPONENT ${VELMORA_INSTALL_COMPONENT})
install(FILES ${VELMORA_PACKAGING_DIR}/copyright ${VELMORA_CHANGELOG}
  DESTINATION ${VELMORA_DOC_DIR}
  COMPONENT ${VELMORA_INSTALL_COMPONENT})
install(FILES ${VELMORA_INSTALL_GUIDE}
  DESTINATION ${VELMORA_DOC_DIR}
  RENAME ${VELMORA_INSTALLED_GUIDE_NAME}
  COMPONENT ${VELMORA_INSTALL_COMPONENT})

# --- Debian package -------------------------------------------------------------
if(VELMORA_SANITIZE)
  message(STATUS "Packaging: VELMORA_SANITIZE=${VELMORA_SANITIZE}; a package made from this tree is not one to ship")
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VELMORA_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Orvelle)
set(CPACK_PACKAGE_CONTACT "Orvelle <support@orvelle.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for the Orvelle Velmora USB device")
set(CPACK_PACKAGE_DESCRIPTION
  "VelmoraUpdater updates the firmware of the Orvelle Velmora over USB DFU.\n"
  "It is a single-window desktop application that lists the Orvelle devices\n"
  "it finds and updates the Velmora at the press of a button.\n"
  "\n"
  "A udev rule lets the user at the local seat open the device, so the\n"
  "updater never needs to run as root.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Only the app's component goes into the package, whatever else installs.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};${VELMORA_INSTALL_COMPONENT};/")

set(CPACK_DEBIAN_PACKAGE_NAME ${CPACK_PACKAGE_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Depends, part 1: the libraries the binary links (libc6, libstdc++6,
# libgcc-s1, libusb-1.0-0, libfreetype6, libpng16-16, libjpeg62-turbo ...),
# with the minimum versions dpkg-shlibdeps works out from the binary.
find_program(VELMORA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VELMORA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(_velmora_linked_depends "")
else()
  message(STATUS "Packaging: dpkg-shlibdeps not found (install dpkg-dev); "
    "the .deb gets an unversioned list of linked libraries")
  set(_velmora_linked_depends
    libc6 libgcc-s1 libstdc++6 libusb-1.0-0 libfreetype6 libpng16-16 libjpeg62-turbo)
endif()
# Depends, part 2: what nothing links but the app cannot run without.
#  - JUCE dlopen()s the X11 client libraries it draws with
#    (juce_gui_basics/native/x11/juce_linux_X11_Symbols.h): libX11.so.6 and
#    libXext.so.6 always; libXcursor.so.1, libXinerama.so.1, libXrandr.so.2
#    with the default JUCE_USE_XCURSOR/XINERAMA/XRANDR=1; libXrender.so.1 only
#    with JUCE_USE_XRENDER=1, which is off (libxcursor1 pulls it in anyway).
#    libXss.so.1 (screen saver control) is never used by this app.
#  - The sleep inhibitor dlopen()s libsystemd.so.0 (sd-bus) when an update
#    starts, and the window libfontconfig.so.1 when the desktop's fonts have
#    changed since its last start, so that start-up maps neither.
#  - JUCE finds fonts through /etc/fonts/fonts.conf (fontconfig-config) and
#    renders with one of its default sans-serif faces, DejaVu Sans among them;
#    with neither, the window has no text.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  ${_velmora_linked_depends}
  libsystemd0 libfontconfig1
  libx11-6 libxext6 libxcursor1 libxinerama1 libxrandr2
  fontconfig-config
  "fonts-dejavu-core | fonts-liberation2 | fonts-liberation")
list(JOIN CPACK_DEBIAN_PACKAGE_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# The rule takes effect for devices plugged in after it is loaded.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/postinst)
configure_file(${VELMORA_PACKAGING_DIR}/postinst.in ${PROJECT_BINARY_DIR}/packaging/postinst @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

# Installing and packaging. The program's own libraries, the manager library
# and the scanning worker live in a private folder (lib/picmerge), never on the
# system's library path; the program itself lives there too, so that the
# manager found "beside the executable" is the installed one, and bin/picmerge
# is a link to it. picmerge-cli stays in bin/ and finds its library through a
# run path relative to itself.
include(GNUInstallDirs)


# Directories as Debian wants them, whatever the umask of whoever builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

file(RELATIVE_PATH bin_to_private "/usr/${CMAKE_INSTALL_BINDIR}" "/usr/${PICMERGE_PRIVATE_DIR}")
set_target_properties(picmerge twain_32 platform PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(picmerge-cli PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_private}")

# Shared libraries are not executables.
set(library_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS picmerge RUNTIME DESTINATION ${PICMERGE_PRIVATE_DIR})
install(TARGETS platform_core platform twain_32
  LIBRARY DESTINATION ${PICMERGE_PRIVATE_DIR} PERMISSIONS ${library_permissions})
install(TARGETS picmerge-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The scanning worker runs beside the manager library that starts it.
if(TARGET scan_worker)
  set_target_properties(scan_worker PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS scan_worker RUNTIME DESTINATION ${PICMERGE_PRIVATE_DIR})
endif()
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/install)
file(CREATE_LINK "${bin_to_private}/picmerge" ${PROJECT_BINARY_DIR}/install/picmerge SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/install/picmerge DESTINATION ${CMAKE_INSTALL_BINDIR})

# Desktop entry, AppStream metainfo, icons, manual pages.
set(data ${PROJECT_SOURCE_DIR}/data)
configure_file(${data}/picmerge.desktop.in ${PROJECT_BINARY_DIR}/install/${PICMERGE_APP_ID}.desktop @ONLY)
configure_file(${data}/picmerge.metainfo.xml.in
  ${PROJECT_BINARY_DIR}/install/${PICMERGE_APP_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/${PICMERGE_APP_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_BINARY_DIR}/install/${PICMERGE_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The PNG sizes are drawn from the SVG at build time.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(icon_outputs)
foreach(size 16 22 24 32 48 64 128 256)
  set(png ${PROJECT_BINARY_DIR}/icons/${size}x${size}/${PICMERGE_APP_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${data}/icons/picmerge.svg
    DEPENDS ${data}/icons/picmerge.svg
    COMMENT "Drawing the ${size}x${size} icon")
  list(APPEND icon_outputs ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${data}/icons/picmerge.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME ${PICMERGE_APP_ID}.svg)

# Manual pages and the package's own documents, compressed as Debian has them
# (-n: no name or time stamp, so that a build gives the same bytes).
set(gz_outputs)
foreach(page picmerge.1 picmerge-cli.1)
  set(gz ${PROJECT_BINARY_DIR}/install/${page}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND gzip -n -9 -c ${data}/man/${page} > ${gz}
    DEPENDS ${data}/man/${page} VERBATIM)
  list(APPEND gz_outputs ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
set(changelog ${PROJECT_BINARY_DIR}/install/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND gzip -n -9 -c ${data}/debian/changelog > ${changelog}
  DEPENDS ${data}/debian/changelog VERBATIM)
install(FILES ${changelog} ${data}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
add_custom_target(install_data ALL DEPENDS ${icon_outputs} ${gz_outputs} ${changelog})

# The Debian package: ./scripts/package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME picmerge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The picmerge developers <maintainers@users.noreply.c-seed-44de10c6.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "join pictures from JPEG files or a scanner into one tall JPEG")
set(CPACK_PACKAGE_DESCRIPTION
  "A desktop program that collects pictures one at a time, from JPEG files or
straight from a scanner (through SANE), shows them in one window and joins
them into one tall baseline JPEG, each picture centred on the widest.
It comes with picmerge-cli, which joins JPEG files the same way from scripts.")
# Packaged here rather than by Debian, and the changelog says so: revision 1.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PICMERGE_HOMEPAGE})
# Libraries the binaries link (Qt with its X11 plugin, libjpeg, SANE with its
# backends) are found by dpkg-shlibdeps; what is only loaded at run time is
# named here: a font for the Chinese texts, Qt's Wayland plugin (without it Qt
# goes through X11) and Qt's own texts for the file dialogs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-wqy-microhei | fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_SET_DESTDIR OFF)
include(CPack)

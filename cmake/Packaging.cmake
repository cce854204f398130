# What a Debian system needs beyond the two programs: manuals, shell completion, the user
# service for headless machines, autostart at login, AppStream metadata, copyright and
# changelog; and the .deb built from all of it (cpack -G DEB in the build directory).
include(GNUInstallDirs)

set(orbitfolio_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/orbitfolio-cloud-sync)
set(orbitfolio_gz_dir ${CMAKE_CURRENT_BINARY_DIR}/compressed)

# Debian wants manuals and the changelog compressed, reproducibly (-n: no name or time stamp).
function(orbitfolio_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${orbitfolio_gz_dir}
    COMMAND sh -c "gzip -9n < '${source}' > '${output}'"
    DEPENDS ${source} VERBATIM)
endfunction()
orbitfolio_gzip(${PROJECT_SOURCE_DIR}/data/man/orbitfolio-sync.1 ${orbitfolio_gz_dir}/orbitfolio-sync.1.gz)
orbitfolio_gzip(${PROJECT_SOURCE_DIR}/data/man/orbitfolio-cloud-sync.1 ${orbitfolio_gz_dir}/orbitfolio-cloud-sync.1.gz)
orbitfolio_gzip(${PROJECT_SOURCE_DIR}/data/debian/changelog ${orbitfolio_gz_dir}/changelog.gz)
add_custom_target(orbitfolio_compressed_docs ALL DEPENDS
  ${orbitfolio_gz_dir}/orbitfolio-sync.1.gz ${orbitfolio_gz_dir}/orbitfolio-cloud-sync.1.gz
  ${orbitfolio_gz_dir}/changelog.gz)

install(FILES ${orbitfolio_gz_dir}/orbitfolio-sync.1.gz ${orbitfolio_gz_dir}/orbitfolio-cloud-sync.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${orbitfolio_gz_dir}/changelog.gz ${PROJECT_SOURCE_DIR}/data/debian/copyright
        DESTINATION ${orbitfolio_doc_dir})
install(FILES ${PROJECT_SOURCE_DIR}/data/completions/orbitfolio-sync
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/data/systemd/orbitfolio-sync.service
        DESTINATION lib/systemd/user)
install(FILES ${PROJECT_SOURCE_DIR}/data/com.orbitfolio.CloudSync.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
if(ORBITFOLIO_DESKTOP)
  # Autostart belongs in /etc/xdg for a system install (the package), and below the prefix for
  # any other; decided when installing, since cpack installs with its own prefix.
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(orbitfolio_autostart_dir /etc/xdg/autostart)
    else()
      set(orbitfolio_autostart_dir \"\${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart\")
    endif()
    file(INSTALL \"${PROJECT_SOURCE_DIR}/data/autostart/com.orbitfolio.CloudSync.desktop\"
         DESTINATION \"\${orbitfolio_autostart_dir}\")")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orbitfolio-cloud-sync)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Orbitfolio Support <support@orbitfolio.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Orbitfolio Cloud Desktop-Sync-Client")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Mirrors the company area and the personal area of an Orbitfolio cloud\naccount into a local folder and uploads local changes back. The desktop\nprogram lives in the system tray; orbitfolio-sync serves headless machines.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tray library is opened at run time, so dpkg-shlibdeps cannot see it. dpkg-shlibdeps
# derives libcurl's minimum from the symbols alone (7.83 for curl_easy_header), but the
# protocol options that keep requests and redirects on http(s) need 7.85. The tray, window and
# notification icons are SVG: without GdkPixbuf's SVG loader (librsvg2-common, which no library
# pulls in) the tray shows nothing, and a minimal system does not have it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libayatana-appindicator3-1, libcurl4 (>= 7.85.0), librsvg2-common")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | org.freedesktop.secrets")
# The autostart entry is the admin's to change: dpkg must keep an edited copy on upgrade.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/data/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SET_DESTDIR ON)
include(CPack)

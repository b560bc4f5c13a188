# What `cmake --install` installs and the Debian package that CPack builds for the server side.
#
#   cmake --install build [--prefix /usr/local] [--component server|client]
#   cd build && cpack -G DEB        # launcher-kit-server_<version>_<arch>.deb
#
# Components: "client" holds what is branded and handed to players (launcher, launcher-cli,
# kitforge); "server" what runs at the operator's (mkpatch, patchserver, download.php, the
# nginx site, the systemd unit of patchserver and the deployment guide). Only the server side
# becomes a package: the launchers are branded per server and shipped by other means.

include(GNUInstallDirs)

set(KIT_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit of patchserver is installed, below the install prefix")
set(KIT_PACKAGE_MAINTAINER "Launcher kit operators <operators@localhost>" CACHE STRING
    "The Maintainer field of the Debian package")

foreach(program launcher launcher-cli kitforge)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
  endif()
endforeach()
# The news view's module, where a launcher installed in bin/ looks for it.
if(TARGET launcher-news)
  install(TARGETS launcher-news LIBRARY DESTINATION lib/launcherkit COMPONENT client)
endif()
foreach(program mkpatch patchserver)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  endif()
endforeach()

set(KIT_SERVER_DATADIR ${CMAKE_INSTALL_DATADIR}/launcher-kit)
set(KIT_SERVER_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/launcher-kit-server)
install(FILES server/download.php server/nginx-site.conf server/nginx-pool.conf
        DESTINATION ${KIT_SERVER_DATADIR} COMPONENT server)
install(FILES docs/deploy.md docs/repository-format.md
        DESTINATION ${KIT_SERVER_DOCDIR} COMPONENT server)

# The unit names the installed program, so it is written when installing, with the prefix in
# force then (CPack installs with its own prefix, /usr).
set(KIT_UNIT_STAGING ${CMAKE_BINARY_DIR}/packaging/patchserver.service)
install(CODE "
  set(KIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(KIT_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${KIT_SERVER_DOCDIR}\")
  configure_file([[${PROJECT_SOURCE_DIR}/server/patchserver.service.in]]
                 [[${KIT_UNIT_STAGING}]] @ONLY)
" COMPONENT server)
install(FILES ${KIT_UNIT_STAGING} DESTINATION ${KIT_SYSTEMD_UNIT_DIR} COMPONENT server)

set(CPACK_PACKAGE_NAME launcher-kit)
set(CPACK_PACKAGE_VENDOR "launcher kit")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Update server and repository builder for game launchers")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL server)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KIT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME launcher-kit-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "nginx-light, php-fpm, php-bz2")
set(CPACK_DEBIAN_SERVER_DESCRIPTION
    "Update server and repository builder for game launchers
mkpatch builds an update repository (files.xml and one bzip2 copy per file) from a
game folder; patchserver serves it with its batch endpoint, as a sandboxed systemd
service (patchserver.service, not enabled on installation). download.php and an
nginx site are included for serving the repository with nginx and php-fpm instead.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/server/debian/postinst
    ${PROJECT_SOURCE_DIR}/server/debian/prerm
    ${PROJECT_SOURCE_DIR}/server/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

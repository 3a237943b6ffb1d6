# Installation (`make install`, honouring PREFIX and DESTDIR) and the Debian package
# (`make package`). Included from the top-level CMakeLists.txt.
include(GNUInstallDirs)

set(PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# Debian wants manual pages compressed, reproducibly (no name or time stamp in the header).
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/tolvaren-master.8.gz
  COMMAND gzip -9n -c ${PACKAGING_DIR}/tolvaren-master.8 > ${CMAKE_BINARY_DIR}/tolvaren-master.8.gz
  DEPENDS ${PACKAGING_DIR}/tolvaren-master.8
  VERBATIM)
add_custom_target(man-page ALL DEPENDS ${CMAKE_BINARY_DIR}/tolvaren-master.8.gz)

# The unit names the installed paths, so it is made for the prefix being installed to.
configure_file(${PACKAGING_DIR}/tolvaren-master.service.in
               ${CMAKE_BINARY_DIR}/tolvaren-master.service @ONLY)

install(TARGETS tolvaren-master RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/etc/tolvaren.ini
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/tolvaren)
install(FILES ${CMAKE_BINARY_DIR}/tolvaren-master.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_BINARY_DIR}/tolvaren-master.service
        DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
install(FILES ${PACKAGING_DIR}/tolvaren.sysusers
        DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d RENAME tolvaren.conf)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvaren-master)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "monitoring master for the language agents of Python applications")
set(CPACK_PACKAGE_DESCRIPTION
    "tolvaren-master runs beside the Python applications of a host. Their language agents report
transactions, call profiles, SQL, running services and runtime figures over a Unix-domain socket;
the daemon forwards everything, with the host's CPU and memory figures, to a remote data server.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tolvaren-master maintainers <maintainers@tolvaren.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# useradd and getent for the service account.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, libc-bin")
set(CPACK_STRIP_FILES ON)
# The configuration is the administrator's: an upgrade keeps their changes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PACKAGING_DIR}/debian/conffiles
                                       ${PACKAGING_DIR}/debian/postinst
                                       ${PACKAGING_DIR}/debian/prerm
                                       ${PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

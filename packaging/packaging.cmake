# Installation (`make install`, honouring PREFIX and DESTDIR) and the Debian package
# (`make package`). Included from the top-level CMakeLists.txt.
include(GNUInstallDirs)

set(PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# Debian wants manual pages compressed, reproducibly (no name or time stamp in the header).
foreach(page tolvaren-master.8 tolvaren-spool.1)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/${page}.gz
    COMMAND gzip -9n -c ${PACKAGING_DIR}/${page} > ${CMAKE_BINARY_DIR}/${page}.gz
    DEPENDS ${PACKAGING_DIR}/${page}
    VERBATIM)
endforeach()
add_custom_target(man-page ALL DEPENDS ${CMAKE_BINARY_DIR}/tolvaren-master.8.gz
                                       ${CMAKE_BINARY_DIR}/tolvaren-spool.1.gz)

# The unit names the installed paths, so it is made for the prefix being installed to.
configure_file(${PACKAGING_DIR}/tolvaren-master.service.in
               ${CMAKE_BINARY_DIR}/tolvaren-master.service @ONLY)

install(TARGETS tolvaren-master RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# The spool inspector, for whoever looks after a host: it only reads.
if(TARGET tolvaren-spool)
  install(TARGETS tolvaren-spool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The example configuration. The daemon rewrites inst_id in the real one, so it is never a
# packaged file: the package's postinst makes it from the example when it is missing, and
# `make install` does the same below.
install(FILES ${PROJECT_SOURCE_DIR}/etc/tolvaren.ini
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tolvaren-master)
option(TOLVAREN_PACKAGE "Install for the Debian package: the configuration is left to postinst" OFF)
if(NOT TOLVAREN_PACKAGE)
  install(CODE "
    set(config \"\$ENV{DESTDIR}${CMAKE_INSTALL_FULL_SYSCONFDIR}/tolvaren/tolvaren.ini\")
    if(NOT EXISTS \"\${config}\")
      # file(INSTALL) puts DESTDIR in front of the destination itself.
      file(INSTALL ${PROJECT_SOURCE_DIR}/etc/tolvaren.ini
           DESTINATION \"${CMAKE_INSTALL_FULL_SYSCONFDIR}/tolvaren\")
    else()
      message(STATUS \"Kept: \${config}\")
    endif()")
endif()

# What Debian asks of every package: the copyright and the changelog, compressed reproducibly
# (named as for a native package: the version has no Debian revision).
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND gzip -9n -c ${PACKAGING_DIR}/debian/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
  DEPENDS ${PACKAGING_DIR}/debian/changelog
  VERBATIM)
add_custom_target(package-docs ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${PACKAGING_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PACKAGING_DIR}/daemonset.yaml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${CMAKE_BINARY_DIR}/tolvaren-master.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_BINARY_DIR}/tolvaren-spool.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/tolvaren-master.service
        DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
install(FILES ${PACKAGING_DIR}/tolvaren.sysusers
        DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d RENAME tolvaren.conf)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvaren-master)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "monitoring master for the language agents of Python applications")
# Lines of at most 80 characters, as Debian asks.
set(CPACK_PACKAGE_DESCRIPTION
    "tolvaren-master runs beside the Python applications of a host. Their language
agents report transactions, call profiles, SQL, running services and runtime
figures over a Unix-domain socket; the daemon forwards everything, with the
host's CPU and memory figures, to a remote data server.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tolvaren-master maintainers <maintainers@tolvaren.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# useradd for the service account (getent comes with libc-bin, which every system has); kill for
# the unit's reload.
# libmicrohttpd12 and libsystemd0 are loaded at run time (the metrics endpoint, systemd's
# notifications), so the library scan does not see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, procps, libmicrohttpd12, libsystemd0")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PACKAGING_DIR}/debian/postinst
                                       ${PACKAGING_DIR}/debian/prerm
                                       ${PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The manual page against the code's log messages and metrics, and the DaemonSet's review.
if(NOT TOLVAREN_FUZZ)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_test(NAME ManualPage.ListsEveryLogMessageAndMetric
           COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/packaging/manual_page_check.py
                   ${PROJECT_SOURCE_DIR}/src ${PACKAGING_DIR}/tolvaren-master.8)
  add_test(NAME DaemonSet.PassesTheProductionReview
           COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/packaging/daemonset_check.py
                   ${PACKAGING_DIR}/daemonset.yaml ${PROJECT_SOURCE_DIR}/src/utils/bounds.h)
endif()

# Run by `cmake --install` (CMakeLists.txt sets QARN_UNIT_TEMPLATE, QARN_UNIT_OUTPUT and the
# GNUInstallDirs QARN_INSTALL_BINDIR and QARN_INSTALL_DATADIR first): writes the systemd unit with
# the full paths of this install in place of @QARN_BINDIR@ and @QARN_DATADIR@, and installs it into
# share/qarn/. CMAKE_INSTALL_PREFIX is the prefix of this install; DESTDIR is added by file(INSTALL).
foreach(kind BINDIR DATADIR)
  if(IS_ABSOLUTE "${QARN_INSTALL_${kind}}")
    set(QARN_${kind} "${QARN_INSTALL_${kind}}")
  else()
    set(QARN_${kind} "${CMAKE_INSTALL_PREFIX}/${QARN_INSTALL_${kind}}")
  endif()
endforeach()
configure_file("${QARN_UNIT_TEMPLATE}" "${QARN_UNIT_OUTPUT}" @ONLY)
file(INSTALL DESTINATION "${QARN_DATADIR}/qarn" TYPE FILE FILES "${QARN_UNIT_OUTPUT}")

# `cmake --install BUILD [--prefix PREFIX]` (Linux): the two programs in bin/, the module and
# the stand-in platform's shared libraries it and the programs load in lib/tavrimo/ (they are
# the project's private libraries, as the system's own are on Windows, so they stay out of the
# linker's folder), a man page for each program and the README. Every installed program and
# library finds the others through a run path relative to itself, so an install to any prefix
# (or with DESTDIR) runs without LD_LIBRARY_PATH. Static archives, headers and the tests are
# not installed.
#
# On Windows build/windows/bin is what ships (scripts/windows.sh puts FFmpeg's DLLs there): the
# module, the program and the DLLs in one folder, registered with the system's regsvr32.
# The README goes to share/doc/tavrimo (the project's name is longer); -D overrides it.
set(CMAKE_INSTALL_DOCDIR "share/doc/tavrimo" CACHE PATH "Documentation (share/doc/tavrimo)")
include(GNUInstallDirs)

set(TAVRIMO_INSTALL_MODULEDIR "${CMAKE_INSTALL_LIBDIR}/tavrimo" CACHE STRING
  "Where Transform.ax and the platform's shared libraries are installed, under the prefix")
mark_as_advanced(TAVRIMO_INSTALL_MODULEDIR)

# The run path from bin/ to the libraries; the libraries and the module find each other beside
# themselves.
file(RELATIVE_PATH tavrimo_bin_to_modules
  "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${TAVRIMO_INSTALL_MODULEDIR}")
set(tavrimo_programs tavrimo-decode tavrimo-regsvr)
set(tavrimo_libraries tavrimo_win32 tavrimo_com tavrimo_mapper tavrimo_quartz)
set_target_properties(${tavrimo_programs} PROPERTIES
  INSTALL_RPATH "$ORIGIN/${tavrimo_bin_to_modules}")
set_target_properties(${tavrimo_libraries} Transform PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS ${tavrimo_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${tavrimo_libraries} Transform
  LIBRARY DESTINATION ${TAVRIMO_INSTALL_MODULEDIR})
install(FILES docs/man/tavrimo-decode.1 docs/man/tavrimo-regsvr.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Installation: the programs and their data in one program folder (they find each other and data.zt
# beside themselves), the commands linked into bin, and the desktop's files (entry, icons, AppStream
# metadata, manual page, polkit action). The installation records what it made in the program folder's
# install manifest; the remover takes exactly that away again.
include(GNUInstallDirs)
# Installing and packaging need the programs only (make install and make package build them first),
# not the tests and benchmarks that `all` holds.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
# Named after the package, as Debian has it (GNUInstallDirs would take the project name).
set(KESTREL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrel)

set(KESTREL_APP_ID org.kestrel.Kestrel)
set(KESTREL_PROGRAM_DIR ${CMAKE_INSTALL_LIBEXECDIR}/kestrel)
set(KESTREL_MANIFEST_NAME install-manifest.txt)
set(_dist ${CMAKE_SOURCE_DIR}/dist/linux)
set(_icon_sizes 16 24 32 48 64 128 256)

# Every folder the installation writes into, relative to the prefix. Those that do not exist before
# the installation are its own and go with it; the others (bin, share/applications, ...) are shared.
set(_install_dirs
  ${KESTREL_PROGRAM_DIR} ${KESTREL_PROGRAM_DIR}/Data ${CMAKE_INSTALL_BINDIR}
  ${CMAKE_INSTALL_DATAROOTDIR}/applications ${CMAKE_INSTALL_DATAROOTDIR}/metainfo
  ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_DATAROOTDIR}/polkit-1/actions ${KESTREL_DOC_DIR}
  ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps)
foreach(_s IN LISTS _icon_sizes)
  list(APPEND _install_dirs ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${_s}x${_s}/apps)
endforeach()
# ...with their parents up to the prefix.
set(_all_dirs "")
foreach(_d IN LISTS _install_dirs)
  while(_d AND NOT _d STREQUAL ".")
    list(APPEND _all_dirs ${_d})
    get_filename_component(_d ${_d} DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES _all_dirs)

# First install step: note which of those folders are missing now.
install(CODE "
set(_kestrel_dirs \"${_all_dirs}\")
get_filename_component(_kestrel_prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
set(_kestrel_new_dirs \"\")
foreach(_d IN LISTS _kestrel_dirs)
  if(NOT EXISTS \"\$ENV{DESTDIR}\${_kestrel_prefix}/\${_d}\" AND NOT IS_SYMLINK \"\$ENV{DESTDIR}\${_kestrel_prefix}/\${_d}\")
    list(APPEND _kestrel_new_dirs \"\${_d}\")
  endif()
endforeach()
")

# The program folder.
install(TARGETS kestrel-cli RUNTIME DESTINATION ${KESTREL_PROGRAM_DIR})
if(KESTREL_GUI)
  install(TARGETS Kestrel wait player remover RUNTIME DESTINATION ${KESTREL_PROGRAM_DIR})
  # The tutorial pages the window's menu opens, beside it in help/.
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/app/help/ DESTINATION ${KESTREL_PROGRAM_DIR}/help FILES_MATCHING PATTERN "*.html")
endif()
install(FILES ${CMAKE_SOURCE_DIR}/Data/data.zt DESTINATION ${KESTREL_PROGRAM_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/Data/Type.txt DESTINATION ${KESTREL_PROGRAM_DIR}/Data)

# Commands: relative links into the program folder, so the installed tree can move as a whole.
set(_links_dir ${CMAKE_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${_links_dir})
file(RELATIVE_PATH _to_program_dir /p/${CMAKE_INSTALL_BINDIR} /p/${KESTREL_PROGRAM_DIR})
set(_commands "kestrel-cli=kestrel-cli")
if(KESTREL_GUI)
  list(APPEND _commands "kestrel=Kestrel" "kestrel-remover=remover")
endif()
foreach(_pair IN LISTS _commands)
  string(REPLACE "=" ";" _pair ${_pair})
  list(GET _pair 0 _command)
  list(GET _pair 1 _program)
  file(CREATE_LINK ${_to_program_dir}/${_program} ${_links_dir}/${_command} SYMBOLIC)
  install(FILES ${_links_dir}/${_command} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

# Manual pages compressed as Debian has them (gzip -9n: the same bytes from one build to the next);
# kestrel-root and kestrel-remover share the window's page.
find_program(GZIP gzip REQUIRED)
if(KESTREL_GUI)
  file(WRITE ${CMAKE_BINARY_DIR}/man/kestrel-root.1 ".so man1/kestrel.1\n")
  file(WRITE ${CMAKE_BINARY_DIR}/man/kestrel-remover.1 ".so man1/kestrel.1\n")
endif()
set(_man_outputs "")
foreach(_page IN ITEMS kestrel-cli kestrel kestrel-root kestrel-remover)
  if(EXISTS ${_dist}/${_page}.1)
    set(_source ${_dist}/${_page}.1)
  elseif(EXISTS ${CMAKE_BINARY_DIR}/man/${_page}.1)
    set(_source ${CMAKE_BINARY_DIR}/man/${_page}.1)
  else()
    continue()
  endif()
  if(NOT KESTREL_GUI AND NOT _page STREQUAL "kestrel-cli")
    continue()
  endif()
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${_page}.1.gz
    COMMAND ${GZIP} -9nc ${_source} > ${CMAKE_BINARY_DIR}/man/${_page}.1.gz DEPENDS ${_source})
  list(APPEND _man_outputs ${CMAKE_BINARY_DIR}/man/${_page}.1.gz)
endforeach()
# The package's change log, compressed the same way.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND ${GZIP} -9nc ${_dist}/debian/changelog > ${CMAKE_BINARY_DIR}/changelog.gz DEPENDS ${_dist}/debian/changelog)
add_custom_target(kestrel_compressed_docs ALL DEPENDS ${_man_outputs} ${CMAKE_BINARY_DIR}/changelog.gz)
add_dependencies(kestrel_programs kestrel_compressed_docs)
install(FILES ${_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz ${_dist}/debian/copyright DESTINATION ${KESTREL_DOC_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/docs/third-party.json DESTINATION ${KESTREL_DOC_DIR})

if(KESTREL_GUI)
  install(FILES ${_dist}/${KESTREL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications)
  configure_file(${_dist}/${KESTREL_APP_ID}.metainfo.xml ${CMAKE_BINARY_DIR}/${KESTREL_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${KESTREL_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo)
  install(FILES ${_dist}/icons/kestrel.svg DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps
          RENAME ${KESTREL_APP_ID}.svg)
  foreach(_s IN LISTS _icon_sizes)
    install(FILES ${_dist}/icons/kestrel-${_s}.png DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${_s}x${_s}/apps
            RENAME ${KESTREL_APP_ID}.png)
  endforeach()
  # The polkit action and the launcher name the installed window program by its full path, which is
  # known only when installing (cmake --install --prefix).
  install(CODE "
set(KESTREL_INSTALLED_PROGRAM \"\${_kestrel_prefix}/${KESTREL_PROGRAM_DIR}/Kestrel\")
configure_file(\"${_dist}/${KESTREL_APP_ID}.policy.in\" \"${CMAKE_BINARY_DIR}/install-generated/${KESTREL_APP_ID}.policy\" @ONLY)
configure_file(\"${_dist}/kestrel-root.in\" \"${CMAKE_BINARY_DIR}/install-generated/kestrel-root\" @ONLY)
file(INSTALL DESTINATION \"\${_kestrel_prefix}/${CMAKE_INSTALL_DATAROOTDIR}/polkit-1/actions\" TYPE FILE
     FILES \"${CMAKE_BINARY_DIR}/install-generated/${KESTREL_APP_ID}.policy\")
file(INSTALL DESTINATION \"\${_kestrel_prefix}/${CMAKE_INSTALL_BINDIR}\" TYPE PROGRAM
     FILES \"${CMAKE_BINARY_DIR}/install-generated/kestrel-root\")
")
endif()

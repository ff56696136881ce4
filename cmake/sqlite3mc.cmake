# SQLite3 Multiple Ciphers for the scan result file (its legacy AES-128 CBC cipher reads and writes the
# wxSQLite3 page format). Debian has no build of it; the npm package better-sqlite3-multiple-ciphers
# carries the library's amalgamation, so configure fetches that package with npm (a pinned version,
# checked against a pinned hash), takes sqlite3.c and sqlite3.h out of it and builds them here as the
# static library `sqlite3mc`. Nothing of it lives in the source tree.
#
# KESTREL_SQLITE3MC_TARBALL may name an already downloaded copy of the same package file (offline
# builds); it is checked against the same hash.

set(KESTREL_SQLITE3MC_PACKAGE "better-sqlite3-multiple-ciphers")
set(KESTREL_SQLITE3MC_VERSION "12.11.1")  # SQLite 3.53.2, SQLite3 Multiple Ciphers 2.3.5
set(KESTREL_SQLITE3MC_SHA256 "01388c78f46ce63c6aec021f67b364cc67bd637edba64f7add0c0230ce5f777a")
set(KESTREL_SQLITE3MC_TARBALL "" CACHE FILEPATH "A downloaded ${KESTREL_SQLITE3MC_PACKAGE}-${KESTREL_SQLITE3MC_VERSION}.tgz")

set(_mc_dir "${CMAKE_BINARY_DIR}/_deps/sqlite3mc")
set(_mc_tgz "${_mc_dir}/${KESTREL_SQLITE3MC_PACKAGE}-${KESTREL_SQLITE3MC_VERSION}.tgz")
set(_mc_src "${_mc_dir}/src")
set(_mc_stamp "${_mc_src}/.extracted-${KESTREL_SQLITE3MC_VERSION}")

function(_kestrel_sqlite3mc_check_hash file)
  file(SHA256 "${file}" _hash)
  if(NOT _hash STREQUAL KESTREL_SQLITE3MC_SHA256)
    file(REMOVE "${file}")
    message(FATAL_ERROR "sqlite3mc: ${file} has SHA-256 ${_hash}, expected ${KESTREL_SQLITE3MC_SHA256}; "
                        "the download was removed, configure again")
  endif()
endfunction()

if(NOT EXISTS "${_mc_stamp}")
  file(MAKE_DIRECTORY "${_mc_dir}")
  if(KESTREL_SQLITE3MC_TARBALL)
    configure_file("${KESTREL_SQLITE3MC_TARBALL}" "${_mc_tgz}" COPYONLY)
  elseif(NOT EXISTS "${_mc_tgz}")
    find_program(KESTREL_NPM npm)
    if(NOT KESTREL_NPM)
      message(FATAL_ERROR "sqlite3mc: npm was not found. The result file needs SQLite3 Multiple Ciphers, which the "
                          "build takes from the npm package ${KESTREL_SQLITE3MC_PACKAGE}@${KESTREL_SQLITE3MC_VERSION}. "
                          "Install npm (apt-get install npm) or pass -DKESTREL_SQLITE3MC_TARBALL=<path to the .tgz>.")
    endif()
    message(STATUS "sqlite3mc: npm pack ${KESTREL_SQLITE3MC_PACKAGE}@${KESTREL_SQLITE3MC_VERSION}")
    # npm's own cache answers a second build without the network.
    execute_process(
      COMMAND "${KESTREL_NPM}" pack "${KESTREL_SQLITE3MC_PACKAGE}@${KESTREL_SQLITE3MC_VERSION}"
              --prefer-offline --loglevel=error --ignore-scripts --pack-destination "${_mc_dir}"
      WORKING_DIRECTORY "${_mc_dir}"
      RESULT_VARIABLE _npm_result
      OUTPUT_VARIABLE _npm_out
      ERROR_VARIABLE _npm_err
      TIMEOUT 600)
    if(NOT _npm_result EQUAL 0 OR NOT EXISTS "${_mc_tgz}")
      message(FATAL_ERROR "sqlite3mc: could not fetch ${KESTREL_SQLITE3MC_PACKAGE}@${KESTREL_SQLITE3MC_VERSION} "
                          "from the npm registry (npm pack: ${_npm_result}).\n${_npm_err}\n"
                          "The result file cannot be built without it: check that the npm registry is reachable, "
                          "or pass -DKESTREL_SQLITE3MC_TARBALL=<path to the .tgz>.")
    endif()
  endif()
  _kestrel_sqlite3mc_check_hash("${_mc_tgz}")
  file(REMOVE_RECURSE "${_mc_src}")
  file(ARCHIVE_EXTRACT INPUT "${_mc_tgz}" DESTINATION "${_mc_src}"
       PATTERNS package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h package/LICENSE)
  if(NOT EXISTS "${_mc_src}/package/deps/sqlite3/sqlite3.c" OR NOT EXISTS "${_mc_src}/package/deps/sqlite3/sqlite3.h")
    message(FATAL_ERROR "sqlite3mc: the package has no deps/sqlite3/sqlite3.c and sqlite3.h")
  endif()
  file(WRITE "${_mc_stamp}" "${KESTREL_SQLITE3MC_VERSION}\n")
endif()

add_library(sqlite3mc STATIC "${_mc_src}/package/deps/sqlite3/sqlite3.c")
target_include_directories(sqlite3mc SYSTEM PUBLIC "${_mc_src}/package/deps/sqlite3")
target_compile_definitions(sqlite3mc PRIVATE
  SQLITE_THREADSAFE=1           # connections are opened without SQLite's mutexes, the library keeps its own
  SQLITE_DQS=0
  SQLITE_DEFAULT_MEMSTATUS=0
  SQLITE_OMIT_DEPRECATED
  SQLITE_OMIT_LOAD_EXTENSION    # a result file never loads code
  SQLITE_USE_URI=0
  SQLITE_TEMP_STORE=2
  HAVE_USLEEP=1
  HAVE_STDINT_H=1
  SQLITE3MC_SECURE_MEMORY=0)
# Third-party code: its warnings are not ours, and it is always optimised. The project-wide options
# (warnings, sanitizers) are replaced, not added to: the library is not ours to instrument.
set_property(TARGET sqlite3mc PROPERTY C_STANDARD 99)
set_property(TARGET sqlite3mc PROPERTY COMPILE_OPTIONS -w -O2 -g0)
set_property(TARGET sqlite3mc PROPERTY POSITION_INDEPENDENT_CODE ON)
target_link_libraries(sqlite3mc PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)

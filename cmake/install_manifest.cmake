# Included after every other install rule (cmake/install.cmake, cmake/package.cmake).
# Last install step: the registry values (PackageName, Version, InstPath and the uninstall entry),
# written by the installed remover; then the manifest. A staged installation (DESTDIR: a package
# being built) writes no registry values: the package's own scripts do that on the target machine.
install(CODE "
set(_kestrel_program_dir \"\${_kestrel_prefix}/${KESTREL_PROGRAM_DIR}\")
if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND EXISTS \"\${_kestrel_program_dir}/remover\")
  execute_process(COMMAND \"\${_kestrel_program_dir}/remover\" --register RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(WARNING \"Kestrel: the registry values were not written: \${_err}\")
  endif()
endif()
# The remover compares these paths with where it runs from, which has every link resolved.
set(_kestrel_real \"\${_kestrel_prefix}\")
if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
  get_filename_component(_kestrel_real \"\${_kestrel_prefix}\" REALPATH)
endif()
set(_text \"# Kestrel: what this installation made; the remover takes it away again.\\n\")
string(APPEND _text \"prefix\\t\${_kestrel_real}\\n\")
# A staged installation cannot know which folders the target machine has: it records none.
if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
  foreach(_d IN LISTS _kestrel_new_dirs)
    string(APPEND _text \"dir\\t\${_kestrel_real}/\${_d}\\n\")
  endforeach()
endif()
# The recorded paths carry DESTDIR or not, depending on who runs the installation (CPack does not).
foreach(_f IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  foreach(_base \"\$ENV{DESTDIR}\${_kestrel_prefix}/\" \"\${_kestrel_prefix}/\")
    string(LENGTH \"\${_base}\" _cut)
    string(SUBSTRING \"\${_f}/\" 0 \${_cut} _head)
    if(_head STREQUAL _base)
      string(SUBSTRING \"\${_f}\" \${_cut} -1 _rel)
      string(APPEND _text \"file\\t\${_kestrel_real}/\${_rel}\\n\")
      break()
    endif()
  endforeach()
endforeach()
file(WRITE \"\$ENV{DESTDIR}\${_kestrel_program_dir}/${KESTREL_MANIFEST_NAME}\" \"\${_text}\")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\$ENV{DESTDIR}\${_kestrel_program_dir}/${KESTREL_MANIFEST_NAME}\")
")

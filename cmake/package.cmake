# The Debian package (make package): the installation of cmake/install.cmake under /usr, dependencies
# computed by dpkg-shlibdeps from what the programs link.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kestrel developers <kestrel@example.org>")
set(CPACK_PACKAGE_VENDOR "Kestrel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "recover deleted and lost files from disks and disk images")
# Debian wraps the long description at 80 columns: one line each.
set(CPACK_PACKAGE_DESCRIPTION "Kestrel reads a volume, a whole disk or a disk image below its file
system (NTFS, FAT12/16/32, exFAT, lost partitions, a signature sweep for about
35 file formats), lists existing and deleted files and copies the chosen ones
to another drive. It never writes to the device it scans. The package holds
the window (kestrel) and the command-line program (kestrel-cli).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install step sees DESTDIR and leaves the registry values to the package's scripts.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Run-time parts found by name, not by linking: the player's decoders, the CJK font, Qt's texts and
# picture formats; pkexec for kestrel-root.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, gstreamer1.0-libav, qt6-image-formats-plugins, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kestrel.example.org/")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/dist/linux/debian/postinst ${CMAKE_SOURCE_DIR}/dist/linux/debian/prerm
    ${CMAKE_SOURCE_DIR}/dist/linux/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

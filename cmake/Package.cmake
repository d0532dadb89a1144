# `cpack -G DEB` in a build configured with CMAKE_INSTALL_PREFIX=/usr (scripts/package.sh does
# both): one package, vevarari, holding what Install.cmake places, with the dependencies
# dpkg-shlibdeps finds in the programs plus those no library link shows.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vevarari)
set(CPACK_PACKAGE_VENDOR Orvexa)
set(CPACK_PACKAGE_VERSION "${VEVARARI_VERSION}")
set(CPACK_PACKAGE_CONTACT "${VEVARARI_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "encrypted files on a removable drive under a password")
# Paragraphs; CPack indents the lines and marks the empty ones as Debian's control file wants.
set(CPACK_PACKAGE_DESCRIPTION "Quorvane File Cipher keeps confidential files on a USB stick or another
removable drive so that a lost drive gives nothing away. Every file added to
the drive is encrypted under a password (AES-256, a fresh random key per file)
into a container that keeps the file's name; each file's key is also escrowed
for the organisation's RSA key server.

The window (vevarari) shows the drive's folders like a file manager; opening a
file decrypts a private copy, starts its application, encrypts every saved
change back onto the drive and wipes the copy afterwards. The command-line
program (vevarari-cli) encrypts, decrypts, lists and checks containers and
edits a container's file in place.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VEVARARI_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the window loads at run time rather than links: the SVG image and icon-engine plugins
# that draw its icons, and Qt's own translations (shortcut names, standard buttons) for its
# French and German.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6, qt6-translations-l10n")
# Qt's Wayland platform: the window uses it where a Wayland session has no X server.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)

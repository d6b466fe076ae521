# The Debian package of what `cmake --install` puts under the prefix:
#   cmake --build build && (cd build && cpack -G DEB)
# leaves tessary_<version>_<arch>.deb in the build directory.
set(CPACK_PACKAGE_NAME tessary)
set(CPACK_PACKAGE_VENDOR "tessary")
if(NOT CPACK_PACKAGE_CONTACT)
  set(CPACK_PACKAGE_CONTACT "tessary developers <tessary@localhost>")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP/IP host over one serial line with SLIP framing")
set(CPACK_PACKAGE_DESCRIPTION
    "tessary reaches an IPv4 network over one serial port with SLIP framing and gives a\n"
    "command shell with Telnet and FTP clients and servers, ping and the IP and TCP\n"
    "status commands. lzhmail runs a compressor for each message of its mailbox,\n"
    "and dvmail mails it. slirpgw, the demo gateway, is included where it was built.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the programs link (the C++ runtime, libslirp) become
# the package's dependencies where dpkg-shlibdeps (dpkg-dev) can find them.
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_GENERATOR DEB)
include(CPack)

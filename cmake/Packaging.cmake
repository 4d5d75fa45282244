# The Debian package (make deb): everything make install puts in place,
# under /usr, with the library dependencies dpkg-shlibdeps finds.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nostrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "POP3 mail checker for the desktop's notification area")
set(CPACK_PACKAGE_DESCRIPTION "Nostrel watches up to ten POP3 mailboxes and shows how many letters wait on\n\
each server, without downloading them. It lives in the notification area,\n\
announces new letters, and can check from a terminal (nostrel --check).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Nostrel developers <nostrel@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# qtkeychain opens libsecret at run time, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsecret-1-0")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)

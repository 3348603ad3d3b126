# Installing and packaging: `cmake --install` puts the three programs in bin/ and the desktop
# entry and icon in their XDG places; `cpack -G DEB` makes a Debian package of the same.
set(CPACK_PACKAGE_NAME "ambrix-helper")
set(CPACK_PACKAGE_VENDOR "Ambrix")
set(CPACK_PACKAGE_CONTACT "Ambrix <support@ambrix.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lets a paired iPhone or iPad use this computer's windows")
set(CPACK_PACKAGE_DESCRIPTION
    "Ambrix Helper gives a paired iPhone or iPad a display of its own shape, moves windows onto it and back, covers the screens while the device is in use, lists apps and menus, and streams the computer's sound.")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
# The libraries' packages, from what the programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
